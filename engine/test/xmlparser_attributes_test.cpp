/*
 * Checks which attributes the parser's start handlers accept and what they store, then how
 * functions and other elements are classified and registered by where they stand. The first test
 * walks a table: it wraps each row's element in a root, parses it, turns the resulting object into
 * text with Fields() and compares that, along with the trace lines built by ExpectedTraces(), to
 * the row. The second test compares a whole printed tree and then looks names up in the root.
 * Parse() replaces the fixture's root, so element pointers hold only until the next call.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "markvm/XmlBodyElements.h"
#include "markvm/XmlBundleElements.h"
#include "markvm/XmlClassElements.h"
#include "markvm/XmlContainerStatements.h"
#include "markvm/XmlControlFlow.h"
#include "markvm/XmlEventElements.h"
#include "markvm/XmlFileElements.h"
#include "markvm/XmlFunction.h"
#include "markvm/XmlMessageBlockStatements.h"
#include "markvm/XmlStatements.h"
#include "xmlparser_test_util.h"

using namespace markvm;
using namespace markvm_test;

namespace {

// Every field the start handlers fill, as "name=value" texts; "-" for an
// element without fields.
std::string Fields(const CXmlElement* e) {
  // The texts built below are compared character by character with the table, so renaming a label,
  // reordering fields or changing a space means editing the matching rows too.
  std::ostringstream o;
  // The casts run in order and the first that succeeds decides the output. Where one class derives
  // from another, the derived one has to be tested first, or its extra fields would never be
  // printed.
  if (auto* x = dynamic_cast<const CXmlIf*>(e)) {
    o << "cond=" << x->get_cond();
  } else if (auto* x = dynamic_cast<const CXmlElseIf*>(e)) {
    o << "cond=" << x->get_cond();
  } else if (auto* x = dynamic_cast<const CXmlWhile*>(e)) {
    o << "cond=" << x->get_cond();
  } else if (auto* x = dynamic_cast<const CXmlSwitch*>(e)) {
    o << "value=" << x->get_value();
  } else if (auto* x = dynamic_cast<const CXmlCase*>(e)) {
    // The value is printed after the handler's number conversion, not as written: "12abc" shows as
    // 12, and "abc" as 0.
    o << "value=" << x->get_value();
  } else if (auto* x = dynamic_cast<const CXmlFor*>(e)) {
    // All four fields are printed even when empty, so a pair that lands in the wrong field fails
    // the row twice: once where it is missing and once where it turns up.
    o << "var=" << x->get_var() << " from=" << x->get_from() << " to=" << x->get_to() << " in=" << x->get_in();
  } else if (auto* x = dynamic_cast<const CXmlGoto*>(e)) {
    o << "label=" << x->get_label();
  } else if (auto* x = dynamic_cast<const CXmlExit*>(e)) {
    // The flag is streamed as a number, hence onevent=1 and onevent=0 in the table. The rows show
    // that "TRUE" does not set it, unlike the flags of logconfig, which accept any case.
    o << "onevent=" << x->get_onevent();
  } else if (auto* x = dynamic_cast<const CXmlReturn*>(e)) {
    o << "value=" << x->get_returnvalue();
  } else if (auto* x = dynamic_cast<const CXmlLabel*>(e)) {
    o << "name=" << x->get_name();
  } else if (auto* x = dynamic_cast<const CXmlEnd*>(e)) {
    o << "reason=" << x->get_reason() << " recordfile=" << x->get_recordfile();
  } else if (auto* x = dynamic_cast<const CXmlLocalCall*>(e)) {
    o << "method=" << x->get_method() << " inparam=" << x->get_inparam() << " outparam=" << x->get_outparam();
  } else if (auto* x = dynamic_cast<const CXmlRemoteEventCall*>(e)) {
    // Tested ahead of CXmlRemoteCall so that msgblock is printed for this element. The plain
    // remote call has no such field, and its row expects msgblock to be traced as unmatched.
    o << "method=" << x->get_method() << " params=" << x->get_params() << " msgblock=" << x->get_msgblock();
  } else if (auto* x = dynamic_cast<const CXmlRemoteCall*>(e)) {
    o << "method=" << x->get_method() << " params=" << x->get_params();
  } else if (auto* x = dynamic_cast<const CXmlFunction*>(e)) {
    // The kind is not an attribute. It follows from the attributes and the parent, so a function
    // with a name directly under the root prints define, while one with just a callback there
    // prints unknown.
    o << "name=" << x->get_name() << " callback=" << x->get_callback() << " class=" << x->get_class()
      << " object=" << x->get_object() << " return=" << x->get_return()
      << " kind=" << GetFunctionTypeAsString(x->GetFunctionType());
  } else if (auto* x = dynamic_cast<const CXmlClass*>(e)) {
    o << "name=" << x->get_name() << " extend=" << x->get_extend();
  } else if (auto* x = dynamic_cast<const CXmlNew*>(e)) {
    o << "name=" << x->get_name() << " class=" << x->get_classname();
  } else if (auto* x = dynamic_cast<const CXmlDelete*>(e)) {
    o << "name=" << x->get_name();
  } else if (auto* x = dynamic_cast<const CXmlContainerStatement*>(e)) {
    // Many tags share this class, so the type id goes first to tell them apart, such as 161 for
    // front and 162 for back. The value field receives a different attribute depending on the tag:
    // output for front, iterator for erase, to for append.
    o << e->GetType() << " name=" << x->get_name() << " key=" << x->get_key() << " value=" << x->get_value()
      << " reference=" << x->get_reference();
  } else if (auto* x = dynamic_cast<const CXmlBinaryStatement*>(e)) {
    // As with the containers, the id separates tags that share the class. The two generic fields
    // carry tag-specific operands: for bytecpy the source ends up in value and the size in output.
    o << e->GetType() << " name=" << x->get_name() << " value=" << x->get_value() << " output=" << x->get_output();
  } else if (auto* x = dynamic_cast<const CXmlMessageBlockSrc*>(e)) {
    o << "src=" << x->get_src();
  } else if (auto* x = dynamic_cast<const CXmlSet*>(e)) {
    // reset and reference are printed as the text that was written, not as flags, so a missing
    // attribute shows as empty rather than as 0.
    o << "attr=" << x->get_attr() << " name=" << x->get_name() << " paramname=" << x->get_paramname()
      << " paramvarname=" << x->get_paramvarname() << " value=" << x->get_value() << " reset=" << x->get_reset()
      << " reference=" << x->get_reference() << " class=" << x->get_class();
  } else if (auto* x = dynamic_cast<const CXmlLog*>(e)) {
    o << "level=" << x->get_level();
  } else if (auto* x = dynamic_cast<const CXmlLogConfig*>(e)) {
    // Several of these fields have defaults, so an element without attributes still prints
    // dest=stdout, maxsize=10485760 and logtime=1. A changed default breaks every logconfig row
    // that leaves that field out.
    o << "level=" << x->get_level() << " dest=" << x->get_dest() << " filename=" << x->get_filename()
      << " maxsize=" << x->get_maxsize() << " logtime=" << x->get_logtime() << " turnoff=" << x->get_turnoff();
  } else if (auto* x = dynamic_cast<const CXmlApplication*>(e)) {
    // The code is derived from the method text and is case-sensitive: "getParam" gives 1 and
    // "setParam" gives 2, but "getparam" gives 0 while its text is still kept.
    o << "method=" << x->get_method() << " code=" << x->get_methodcode() << " params=" << x->get_params()
      << " event=" << x->get_localevent();
  } else if (auto* x = dynamic_cast<const CXmlTime*>(e)) {
    o << "method=" << x->get_method() << " event=" << x->get_event() << " name=" << x->get_name()
      << " timeout=" << x->get_timeout();
  } else if (auto* x = dynamic_cast<const CXmlWait*>(e)) {
    // Two labels follow the attribute and not the getter: xid is read through get_src() and
    // transportid through get_requestid().
    o << "event=" << x->get_event() << " name=" << x->get_name() << " xid=" << x->get_src()
      << " transportid=" << x->get_requestid() << " timeoutgoto=" << x->get_timeoutgoto()
      << " timeout=" << x->get_timeout() << " dialog=" << x->get_dialog() << " detachclass=" << x->get_detachclass();
  } else if (auto* x = dynamic_cast<const CXmlRaise*>(e)) {
    // The id label stands for the session id. In the row with one-letter names, "b" fills id, "m"
    // fills data and "t" fills class, while "d" goes to detach and not to data.
    o << "event=" << x->get_event() << " name=" << x->get_name() << " params=" << x->get_params()
      << " data=" << x->get_data() << " id=" << x->get_sessionid() << " class=" << x->get_class()
      << " detach=" << x->get_detachclass();
  } else if (auto* x = dynamic_cast<const CXmlForward*>(e)) {
    o << "id=" << x->get_sessionid();
  } else if (auto* x = dynamic_cast<const CXmlCreateBundle*>(e)) {
    // Tested before CXmlBundleElement, the branch for the other bundle tags, so that src and
    // params are included for an element that passes both casts.
    o << "id=" << x->get_sessionid() << " src=" << x->get_src() << " params=" << x->get_params();
  } else if (auto* x = dynamic_cast<const CXmlBundleElement*>(e)) {
    // The destroy, activate and deactivate tags all print through this branch and differ just by
    // the type id, 56, 76 and 77.
    o << e->GetType() << " id=" << x->get_sessionid();
  } else if (auto* x = dynamic_cast<const CXmlFile*>(e)) {
    o << "method=" << x->get_method() << " name=" << x->get_name() << " data=" << x->get_data();
  } else if (auto* x = dynamic_cast<const CXmlReadDir*>(e)) {
    o << "dir=" << x->get_dir() << " list=" << x->get_list();
  } else if (auto* x = dynamic_cast<const CXmlDefine*>(e)) {
    o << "name=" << x->get_name() << " value=" << x->get_value();
  } else if (auto* x = dynamic_cast<const CXmlEvaluateScript*>(e)) {
    o << "input=" << x->get_input() << " output=" << x->get_output();
  } else if (auto* x = dynamic_cast<const CXmlReference*>(e)) {
    o << "variable=" << x->get_variable();
  } else if (auto* x = dynamic_cast<const CXmlJsonSrc*>(e)) {
    o << "src=" << x->get_json();
  } else if (auto* x = dynamic_cast<const CXmlXmlSrc*>(e)) {
    o << "src=" << x->get_xml();
  } else if (auto* x = dynamic_cast<const CXmlHtml*>(e)) {
    o << "file=" << x->get_file();
  } else {
    // Reached by tags without fields, but also by any class that has no branch above. An element
    // type added to the table needs its own branch, or its stored values go unchecked.
    o << "-";
  }
  return o.str();
}

// One row of the table. An empty unknown text demands that nothing was traced, which covers both
// pairs that matched and pairs a handler skipped without reading.
struct AttributeCase {
  const char* xml;      // one element, parsed directly under the root
  const char* fields;   // Fields() of the element
  const char* unknown;  // the pairs traced as unmatched: "name=value;..."
};

// What a wait element prints when no attribute is given. The timeout of 3000 is the one field that
// does not start out empty.
const char* const kWaitDefaults = "event= name= xid= transportid= timeoutgoto= timeout=3000 dialog= detachclass=";

// Abbreviation rules differ by tag, so a row can't be inferred from its neighbour: "lab" selects
// label on goto, yet "nam" is traced as unmatched on label. How many pairs are read differs too.
// For goto the second pair, other="o", is neither stored nor traced, while switch reads all three
// of its pairs, keeps the last value "t" and traces "other".
const AttributeCase kCases[] = {
    // Conditions read only their first pair; names match in any case, as a
    // prefix of the keyword or beginning with it.
    {R"(<if cond="a" then="x"/>)", "cond=a", ""},
    {R"(<if x="1" cond="a"/>)", "cond=", "x=1"},
    {R"(<if c="a"/>)", "cond=a", ""},
    {R"(<elseif Cond="b"/>)", "cond=b", ""},
    {R"(<while CONDITION="c"/>)", "cond=c", ""},
    {R"(<while co="d"/>)", "cond=d", ""},
    {R"(<while/>)", "cond=", ""},
    // Every pair is read and the last one of a field wins.
    {R"(<switch value="s" v="t" other="o"/>)", "value=t", "other=o"},
    {R"(<case value="12abc"/>)", "value=12", ""},
    {R"(<case value="abc"/>)", "value=0", ""},
    {R"(<case/>)", "value=0", ""},
    {R"(<case value=" -7"/>)", "value=-7", ""},
    {R"(<for v="i" t="9" f="0" i="list"/>)", "var=i from=0 to=9 in=list", ""},
    {R"(<for/>)", "var= from= to= in=", ""},
    // Jumps and ends.
    {R"(<goto label="l" other="o"/>)", "label=l", ""},
    {R"(<goto lab="m"/>)", "label=m", ""},
    {R"(<label name="a" names="b"/>)", "name=b", ""},
    {R"(<label nam="x"/>)", "name=", "nam=x"},
    {R"(<end reassign="r" recordfile="f"/>)", "reason=r recordfile=f", ""},
    {R"(<end rea="r" rec="f" x="y"/>)", "reason=r recordfile=f", "x=y"},
    {R"(<exit onevent="true"/>)", "onevent=1", ""},
    {R"(<exit onevent="TRUE"/>)", "onevent=0", ""},
    {R"(<exit x="true" onevent="true"/>)", "onevent=0", "x=true"},
    {R"(<return value="v" more="m"/>)", "value=v", ""},
    // Tags without attributes ignore every attribute silently.
    {R"(<then x="1"/>)", "-", ""},
    {R"(<else x="1"/>)", "-", ""},
    {R"(<default x="1"/>)", "-", ""},
    {R"(<continue x="1"/>)", "-", ""},
    {R"(<break x="1"/>)", "-", ""},
    {R"(<assert x="1"/>)", "-", ""},
    {R"(<private x="1"/>)", "-", ""},
    {R"(<public x="1"/>)", "-", ""},
    {R"(<protected x="1"/>)", "-", ""},
    {R"(<events x="1"/>)", "-", ""},
    {R"(<applicationdata x="1"/>)", "-", ""},
    {R"(<parameters x="1"/>)", "-", ""},
    // Classes and functions ("c" selects "callback", tested before "class").
    {R"(<class name="K" extend="B" x="1"/>)", "name=K extend=B", "x=1"},
    {R"(<new name="n" class="K"/>)", "name=n class=K", ""},
    {R"(<new c="K"/>)", "name= class=K", ""},
    {R"(<delete name="n" class="K"/>)", "name=n", "class=K"},
    {R"(<function name="f" callback="cb" class="c" object="o" return="r"/>)",
     "name=f callback=cb class=c object=o return=r kind=define", ""},
    {R"(<function c="x" r="y"/>)", "name= callback=x class= object= return=y kind=unknown", ""},
    // "set": reset, reference and class must be written whole.
    {R"(<set attr="a" name="n" paramname="p" paramvarname="pv" value="v" reset="true" reference="false" class="o"/>)",
     "attr=a name=n paramname=p paramvarname=pv value=v reset=true reference=false class=o", ""},
    {R"(<set res="r" val="v" param="x" classes="c" cl="d"/>)",
     "attr= name= paramname=x paramvarname= value=v reset= reference= class=c", "res=r;cl=d"},
    // Numbers read the leading digits; flags hold only for "true".
    {R"(<log level="3"/>)", "level=3", ""},
    {R"(<log/>)", "level=0", ""},
    {R"(<log level="x" lev="7z"/>)", "level=7", ""},
    {R"(<logconfig/>)", "level=0 dest=stdout filename= maxsize=10485760 logtime=1 turnoff=0", ""},
    {R"(<logconfig filepath="p" logtimes="x" logtime="TRUE"/>)",
     "level=0 dest=stdout filename=p maxsize=10485760 logtime=1 turnoff=0", "logtimes=x"},
    {R"(<logconfig dest="file" level="2" maxsize="64k" logtime="no" logturnoff="yes"/>)",
     "level=2 dest=file filename= maxsize=64 logtime=0 turnoff=0", ""},
    {R"(<logconfig fi="a" filename="b" logturnoff="True"/>)",
     "level=0 dest=stdout filename=b maxsize=10485760 logtime=1 turnoff=1", ""},
    {R"(<timer method="StartTimer" event="e" name="t" timeout="1"/>)", "method=StartTimer event=e name=t timeout=1", ""},
    {R"(<timer m="StopTimer" t="2"/>)", "method=StopTimer event= name= timeout=2", ""},
    // "wait": every keyword whole, "timeoutgoto" before "timeout".
    {R"(<wait/>)", kWaitDefaults, ""},
    {R"(<wait timeoutgoto="late" timeout="5"/>)",
     "event= name= xid= transportid= timeoutgoto=late timeout=5 dialog= detachclass=", ""},
    {R"(<wait time="1" timeouts="9" events="e" ev="x"/>)",
     "event=e name= xid= transportid= timeoutgoto= timeout=9 dialog= detachclass=", "time=1;ev=x"},
    {R"(<wait event="a" name="b" xid="c" transportid="d" dialog="f" detachclass="true"/>)",
     "event=a name=b xid=c transportid=d timeoutgoto= timeout=3000 dialog=f detachclass=true", ""},
    {R"(<application method="setParam" params="p" event="e"/>)", "method=setParam code=2 params=p event=e", ""},
    {R"(<application method="getparam"/>)", "method=getparam code=0 params= event=", ""},
    {R"(<application method="LocalCallRequest" m="getParam"/>)", "method=getParam code=1 params= event=", ""},
    // The calls: every pair, names as prefixes ("msg" is "msgblock").
    {R"(<localcall method="m" inparam="i" outparam="o" x="1"/>)", "method=m inparam=i outparam=o", "x=1"},
    {R"(<localcall in="i" out="o"/>)", "method= inparam=i outparam=o", ""},
    {R"(<remotecall method="m" params="p" msgblock="b"/>)", "method=m params=p", "msgblock=b"},
    {R"(<remoteeventcall method="m" params="p" msg="b"/>)", "method=m params=p msgblock=b", ""},
    // Container statements: shorter-length matches, no "global".
    {R"(<front o="x"/>)", "161 name= key= value=x reference=", ""},
    {R"(<back n="c" out="x" value="y"/>)", "162 name=c key= value=x reference=", "value=y"},
    {R"(<pop name="s" output="x"/>)", "165 name=s key= value= reference=", "output=x"},
    {R"(<top name="s" global="true"/>)", "164 name=s key= value= reference=", "global=true"},
    {R"(<lookup n="m" k="1" o="x" r="true"/>)", "53 name=m key=1 value=x reference=true", ""},
    {R"(<insert name="m" key="k" value="v" x="1"/>)", "51 name=m key=k value=v reference=", "x=1"},
    {R"(<update name="m" key="k" value="v"/>)", "54 name=m key=k value=v reference=", ""},
    {R"(<remove name="m" key="k" value="v"/>)", "52 name=m key=k value=v reference=", ""},
    {R"(<erase name="v" iterator="it"/>)", "159 name=v key= value=it reference=", ""},
    {R"(<append name="a" to="b"/>)", "124 name=a key= value=b reference=", ""},
    {R"(<push name="s" value="1"/>)", "163 name=s key= value=1 reference=", ""},
    {R"(<popfront name="v" output="x"/>)", "78 name=v key= value=x reference=", ""},
    {R"(<pushback name="v" value="1"/>)", "79 name=v key= value=1 reference=", ""},
    {R"(<clear name="v" value="1"/>)", "59 name=v key= value= reference=", "value=1"},
    {R"(<size name="v" output="n"/>)", "160 name=v key= value=n reference=", ""},
    {R"(<empty name="v" output="e"/>)", "158 name=v key= value=e reference=", ""},
    // Message-block and byte statements: "s" is the first keyword it
    // prefixes, a name that begins with a keyword selects it, the last of
    // two wins.
    {R"(<disjoint n="a" s="2" t="b"/>)", "126 name=a value=2 output=b", ""},
    {R"(<bytecpy d="a" s="b" srcbuf="c" size="4"/>)", "145 name=a value=c output=4", ""},
    {R"(<byteread bytes="a" b="b" msgblk="m" size="1"/>)", "146 name=b value=m output=1", ""},
    {R"(<getchainedlength name="m" length="n"/>)", "130 name=m value= output=", "length=n"},
    {R"(<string2messageblock n="'t'" to="m"/>)", "134 name='t' value=m output=", ""},
    {R"(<messageblocksrc s="m" x="1"/>)", "src=m", "x=1"},
    // Events, bundles, files, sources and definitions. The forward reads
    // only its first pair, and "bundleid" only up to its whole length.
    {R"(<raise e="a" n="b" p="c" m="d" b="e" t="f" d="g"/>)", "event=a name=b params=c data=d id=e class=f detach=g",
     ""},
    {R"(<forward bundleid="1" b="2"/>)", "id=1", ""},
    {R"(<forward bundleidx="1"/>)", "id=", "bundleidx=1"},
    {R"(<createbundle bundle="7" src="'p'" params="q" x="y"/>)", "id=7 src='p' params=q", "x=y"},
    {R"(<destroybundle b="1"/>)", "56 id=1", ""},
    {R"(<activebundle bundleid="2"/>)", "76 id=2", ""},
    {R"(<deactivebundle bundleid="3"/>)", "77 id=3", ""},
    {R"(<file m="readfile" n="a.txt" d="buf"/>)", "method=readfile name=a.txt data=buf", ""},
    {R"(<readdir directory="'/tmp'" list="l" x="1"/>)", "dir='/tmp' list=l", "x=1"},
    {R"(<define name="k" value="v"/>)", "name=k value=v", ""},
    {R"(<evaluatescript input="1+1" output="s"/>)", "input=1+1 output=s", ""},
    {R"(<reference var="s"/>)", "variable=s", ""},
    {R"(<jsonsrc src="j"/>)", "src=j", ""},
    {R"(<xmlsrc src="x"/>)", "src=x", ""},
    {R"(<html file="f" y="2"/>)", "file=f", "y=2"},
};

// Turns a row's unknown text into full trace lines, in the order written. For the tag wait,
// "time=1;ev=x" gives two lines, the first being "unknown attribute for wait, name:time
// value:1,line=1,file=/s/attrs.mlang".
std::vector<std::string> ExpectedTraces(const std::string& tag, const std::string& unknown) {
  std::vector<std::string> lines;
  std::istringstream in(unknown);
  std::string pair;
  // An empty text yields no pair at all, so the result is an empty list and not a list with one
  // blank line. Since ';' separates pairs, no attribute value in this column may contain it.
  while (std::getline(in, pair, ';')) {
    // Splits at the first '=', so a value may itself contain one. Each pair must have an '=',
    // because without it the whole text would be used as both name and value.
    size_t eq = pair.find('=');
    // The line number and file are fixed here. They hold because the test puts each document on a
    // single line and passes this same path to Parse().
    lines.push_back("unknown attribute for " + tag + ", name:" + pair.substr(0, eq) + "  value:" +
                    pair.substr(eq + 1) + ",line=1,file=/s/attrs.mlang");
  }
  return lines;
}

}  // namespace

// Runs every row through the same steps. EXPECT failures let the loop go on to later rows, while
// an ASSERT failure ends the test, as the steps after it need a parsed element.
TEST_F(ParserTest, StartHandlersReadTheirAttributesByTheTable) {
  for (const AttributeCase& c : kCases) {
    // Adds the row's XML to any failure message, which is the only hint to the failing row since
    // all rows share the same checks.
    SCOPED_TRACE(c.xml);
    // The captured trace belongs to the fixture and outlives a single parse. Without clearing it,
    // unmatched pairs of earlier rows would be counted against this one.
    traces.clear();
    const std::string xml = c.xml;
    // Takes the text between '<' and the first space, slash or '>'. In "<while/>" the slash is at
    // index 6, so five characters from index 1 give "while"; in "<if cond=..." the space at index
    // 3 gives "if".
    const std::string tag = xml.substr(1, xml.find_first_of(" />") - 1);
    ASSERT_EQ(CYM_OK, Parse("<moxlang>" + xml + "</moxlang>", "/s/attrs.mlang")) << error;
    // Has to be an ASSERT, since indexing an empty child list on the next line would be undefined
    // behaviour.
    ASSERT_EQ(1u, root->Children().size());
    const CXmlElement* e = root->Children()[0];
    // Two elements report a name other than their tag: createbundle is "newsession" and
    // destroybundle is "deletesession". They are mapped back before the comparison, whereas the
    // traces use the tag as written and need no mapping.
    const std::string element = e->GetElementName();
    EXPECT_EQ(tag, element == "newsession"      ? "createbundle"
                   : element == "deletesession" ? "destroybundle"
                                                : element);
    EXPECT_EQ(c.fields, Fields(e));
    // Compares whole lists, so a missing, extra or reordered trace line fails as well as a wrong
    // one.
    EXPECT_EQ(ExpectedTraces(tag, c.unknown), TracesWith("unknown attribute for "));
  }

  // The document root reads "xmlns" and "scope".
  traces.clear();
  // XMLNS shows that case does not matter and "sc" that a prefix is enough for the root. The xmlns
  // text is read back through get_id().
  ASSERT_EQ(CYM_OK, Parse(R"(<moxlang XMLNS="page" sc="class" bogus="1"/>)", "/s/attrs.mlang")) << error;
  EXPECT_EQ("page", root->get_id());
  EXPECT_EQ("class", root->get_scope());
  EXPECT_EQ(ExpectedTraces("moxlang", "bogus=1"), TracesWith("unknown attribute for "));
}

// A function's kind depends on its place and its attributes. Directly under the root or in a class
// section, a name makes it define; inside another function, a name or callback makes it call, and
// neither makes it execute. A function under the root with neither is unknown. Parameters copy the
// kind of an enclosing function, are call under new, and are unknown under if.
TEST_F(ParserTest, FunctionAndParametersKindsFollowWhereTheyStand) {
  ASSERT_EQ(CYM_OK, Parse(R"(<moxlang>
    <function name="f"><parameters/><function name="g"><parameters/></function>
      <function callback="h"/><function><parameters/></function></function>
    <function name="f"/>
    <function><parameters/></function>
    <class name="K"><private><function name="m"/></private></class>
    <class name="K"/>
    <new name="o" class="K"><parameters/></new>
    <if><parameters/></if>
  </moxlang>)"))
      << error;
  // The three numbers after '@' are the start, text and end lines. A text line of 0 marks an
  // element with no text directly inside it; the outer f has 3, from the break between its
  // children. Both functions f and both classes K stay in the tree, although a lookup returns just
  // one of each.
  EXPECT_EQ(
      "root#22 @1/10/10 | CXmlRoot:  (id =   scope = )\n"
      "  function#12 @2/3/3 kind=define | CXmlFunction:  (name = f)\n"
      "    parameters#32 @2/0/2 kind=define\n"
      "    function#12 @2/0/2 kind=call | CXmlFunction:  (name = g)\n"
      "      parameters#32 @2/0/2 kind=call\n"
      "    function#12 @3/0/3 kind=call | CXmlFunction:  (name = )\n"
      "    function#12 @3/0/3 kind=execute | CXmlFunction:  (name = )\n"
      "      parameters#32 @3/0/3 kind=execute\n"
      "  function#12 @4/0/4 kind=define | CXmlFunction:  (name = f)\n"
      "  function#12 @5/0/5 kind=unknown | CXmlFunction:  (name = )\n"
      "    parameters#32 @5/0/5 kind=unknown\n"
      "  class#57 @6/0/6 | CXmlClass:  (id = K  scope = )\n"
      "    private#63 @6/0/6 | CXmlPrivate\n"
      "      function#12 @6/0/6 kind=define | CXmlFunction:  (name = m)\n"
      "  class#57 @7/0/7 | CXmlClass:  (id = K  scope = )\n"
      "  new#66 @8/0/8 | CXmlNew:  (m_classname = K  m_name = o)\n"
      "    parameters#32 @8/0/8 kind=call\n"
      "  if#14 @9/0/9 | CXmlIf:  (cond = )\n"
      "    parameters#32 @9/0/9 kind=unknown\n",
      PrintTree(root.get()));
  // The first definition and class of a name are registered; a member
  // function is not.
  CXmlFunction* f = nullptr;
  EXPECT_EQ(CYM_OK, root->GetFunction("f", &f));
  // Child 0 is the f with the body and child 1 the empty one, so comparing pointers proves which
  // of the two duplicates was registered.
  EXPECT_EQ(root->Children()[0], f);
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, root->GetFunction("m", &f));
  // The unnamed function under the root must not become reachable through an empty name.
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, root->GetFunction("", &f));
  CXmlClass* k = nullptr;
  EXPECT_EQ(CYM_OK, root->GetClass("K", &k));
  // The children before it are two functions f and one unnamed function, which puts the first
  // class K at index 3 and the second at index 4.
  EXPECT_EQ(root->Children()[3], k);

  // Two labels of a name: the root maps it to the second; the last events
  // element is the root's.
  ASSERT_EQ(CYM_OK, Parse(R"(<moxlang><label name="l"/><events/><label name="l"/><events/></moxlang>)")) << error;
  // The pointers f and k belong to the document that Parse() has just replaced and must not be
  // used from here on.
  CXmlElement* label = nullptr;
  EXPECT_EQ(CYM_OK, root->GetLabel("l", &label));
  // The children are label, events, label, events, so index 2 is the second label. This is the
  // reverse of functions and classes, where the first of a name is kept.
  EXPECT_EQ(root->Children()[2], label);
  CXmlEvents* events = nullptr;
  EXPECT_EQ(CYM_OK, root->GetEvents(&events));
  EXPECT_EQ(root->Children()[3], events);

  // "parameters" as the document element has no parent to take its kind
  // from: the parse fails.
  EXPECT_EQ(CYM_ERROR_FAILURE, Parse("<parameters/>"));
}
