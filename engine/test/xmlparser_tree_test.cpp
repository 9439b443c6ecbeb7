/*
 * Runs the markup parser over one fixture file and many inline texts and compares the element
 * tree, the trace lines and the error report with literal expectations. Eight of the tests call
 * the fixture's Parse and then read its root, error and traces members; the loops that compare
 * trace lines clear traces before each parse. Whole trees are compared as PrintTree dumps, and
 * ChildAt reaches single elements for values the dump leaves out. The last test drives a tree
 * builder of its own with a recording extension manager, because the order of callbacks matters
 * there as well as the tree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "markvm/XmlClassElements.h"
#include "markvm/XmlControlFlow.h"
#include "markvm/XmlElementExt.h"
#include "markvm/XmlStatements.h"
#include "xmlparser/XmlElementSink.h"
#include "xmlparser_test_util.h"

using namespace markvm;
using namespace markvm_test;

namespace {

// A file that cannot be opened gives an empty string rather than an error, so the caller has to
// check for that. Binary mode keeps the bytes as stored, since line numbers and kept texts are
// compared exactly.
std::string ReadFixture(const char* name) {
  std::ifstream in(std::string(MARKVM_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Null for a null parent or an index past the end, so calls can be nested: if main had no child
// 10, ChildAt(ChildAt(main, 10), 0) would give null and the following assertion would report it
// instead of a crash.
CXmlElement* ChildAt(const CXmlElement* parent, size_t index) {
  return parent && index < parent->Children().size() ? parent->Children()[index] : nullptr;
}

}  // namespace

// Each dump line reads as tag, "#" type id, then "@" start line, last text line and end line. A
// middle 0 means that no text reached the element, as for "parameters#32 @6/0/6". Indentation
// shows the nesting, so one moved or lost element changes the string.
TEST_F(ParserTest, EveryStructureAndFlowTagBuildsTheExpectedTree) {
  const std::string text = ReadFixture("xmlparser_flow.mlang");
  // An empty string here means that the fixture was not found; stopping now keeps that apart from
  // a parse failure.
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(CYM_OK, Parse(text, "/s/flow.mlang")) << error;
  ASSERT_TRUE(root);
  EXPECT_EQ(
      "root#22 @2/45/46 | CXmlRoot:  (id = flow-test  scope = application)\n"
      "  class#57 @3/14/14 | CXmlClass:  (id = Counter  scope = Base)\n"
      "    private#63 @4/9/9 | CXmlPrivate\n"
      "      function#12 @5/8/8 kind=define | CXmlFunction:  (name = bump)\n"
      "        parameters#32 @6/0/6 kind=define\n"
      "        set#26 @7/0/7 | CXmlSet:  (name=thisclass.n paramname= paramvarname=  attr=  reset=  value=thisclass.n + 1)\n"
      "    public#64 @10/12/12 | CXmlPublic\n"
      "      function#12 @11/0/11 kind=define | CXmlFunction:  (name = get)\n"
      "    protected#65 @13/0/13 | CXmlProtected\n"
      "  function#12 @15/41/41 kind=define | CXmlFunction:  (name = main)\n"
      "    parameters#32 @16/0/16 kind=define\n"
      "    log#17 @17/18/18\n"
      "    logconfig#62 @19/0/19 | CXmlLogConfig:  (level = 3  dest = file  m_content = )\n"
      "    new#66 @20/0/20 | CXmlNew:  (m_classname = Counter  m_name = c)\n"
      "      parameters#32 @20/0/20 kind=call\n"
      "    function#12 @21/0/21 kind=call | CXmlFunction:  (name = )\n"
      "      parameters#32 @21/0/21 kind=call\n"
      "    function#12 @22/22/22 kind=execute | CXmlFunction:  (name = )\n"
      "    if#14 @23/27/27 | CXmlIf:  (cond = x == 1)\n"
      "      then#28 @24/0/24\n"
      "        goto#13 @24/0/24 | CXmlGoto:  (label = again)\n"
      "      elseif#4 @25/0/25 | CXmlElseIf:  (cond = x == 2)\n"
      "        exit#7 @25/0/25 | CXmlExit\n"
      "      else#3 @26/0/26\n"
      "        return#8 @26/0/26 | CXmlReturn\n"
      "    label#15 @28/0/28 | CXmlLabel:  (name = again)\n"
      "    while#10 @29/0/29 | CXmlWhile:  \n"
      "      continue#82 @29/0/29 | CXmlContinue\n"
      "      break#83 @29/0/29 | CXmlBreak\n"
      "    for#9 @30/0/30 | CXmlFor:  (var = i  from = 0  to = 9\n"
      "      assert#81 @30/0/30 | CXmlAssert\n"
      "    switch#84 @31/34/34\n"
      "      case#85 @32/0/32\n"
      "      default#86 @33/0/33\n"
      "    timer#60 @35/0/35 | CXmlTime\n"
      "    wait#30 @36/0/36 | CXmlWait:  (event = reply TimeOut = 100 timeoutgoto = late  src = x)\n"
      "    application#0 @37/0/37 | CXmlApplication:  (method = getParam  params = p  event = e)\n"
      "    applicationdata#33 @38/38/38 | CXmlApplicationData:  (content = a<b>c)\n"
      "    delete#67 @39/0/39 | CXmlDelete:    m_name = c)\n"
      "    end#5 @40/0/40 | CXmlEnd\n"
      "  function#12 @42/0/42 kind=define | CXmlFunction:  (name = main)\n"
      "  events#6 @43/45/45 | CXmlEvents\n"
      "    onevent#20 @44/0/44 | CXmlOnEvent:  (event = bundleapp.startup)\n",
      PrintTree(root.get()));
  EXPECT_TRUE(TracesWith("unknown attribute").empty());

  // What the dump does not show: the root's registrations (the first "main"
  // wins; functions inside class sections are not registered) and the texts
  // kept by "log" and converted by "case" and "logconfig".
  CXmlElement* mainFunction = ChildAt(root.get(), 1);
  // The indexes into main follow the dump above: 0 parameters, 1 log, 2 logconfig, 7 label, 10
  // switch. An element added to the fixture shifts those after it, and these numbers must move
  // along.
  CXmlFunction* function = nullptr;
  EXPECT_EQ(CYM_OK, root->GetFunction("main", &function));
  EXPECT_EQ(mainFunction, function) << PrintTree(function);
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, root->GetFunction("bump", &function));
  CXmlClass* counter = nullptr;
  EXPECT_EQ(CYM_OK, root->GetClass("Counter", &counter));
  EXPECT_EQ(ChildAt(root.get(), 0), counter);
  CXmlEvents* events = nullptr;
  EXPECT_EQ(CYM_OK, root->GetEvents(&events));
  // Index 3, not 2: the second "main" is not registered, but it stays in the tree as child 2.
  EXPECT_EQ(ChildAt(root.get(), 3), events);
  CXmlElement* label = nullptr;
  EXPECT_EQ(CYM_OK, root->GetLabel("again", &label));
  // The label sits inside main, yet the root finds it by name, so labels are registered with the
  // root and not with their function.
  EXPECT_EQ(ChildAt(mainFunction, 7), label);

  // The cast gives null both for a missing child and for one of another class, so the assertion
  // covers both before the pointer is used.
  auto* log = dynamic_cast<CXmlLog*>(ChildAt(mainFunction, 1));
  ASSERT_TRUE(log);
  // The text is kept untrimmed, with its line break and the indentation after it. That is also why
  // the dump shows log as 17/18/18: its last piece of text starts on the second line.
  EXPECT_EQ("start &\n      of main", log->get_content());
  EXPECT_EQ(2, log->get_level());
  auto* logconfig = dynamic_cast<CXmlLogConfig*>(ChildAt(mainFunction, 2));
  ASSERT_TRUE(logconfig);
  EXPECT_EQ("run.log", logconfig->get_filename());
  EXPECT_EQ(2048, logconfig->get_maxsize());
  EXPECT_FALSE(logconfig->get_logtime());
  EXPECT_TRUE(logconfig->get_turnoff());
  auto* caseElement = dynamic_cast<CXmlCase*>(ChildAt(ChildAt(mainFunction, 10), 0));
  ASSERT_TRUE(caseElement);
  // The value is compared as a number, so the conversion from text is part of what is checked.
  EXPECT_EQ(12, caseElement->get_value());
  // The url is the one handed to Parse, not the path the fixture was read from. This looks at
  // main's direct children only.
  for (const CXmlElement* e : mainFunction->Children()) EXPECT_EQ("/s/flow.mlang", e->GetPageUrl());
}

namespace {

// The core tags with their element type ids, in table order.
const char* const kCoreTags =
    "application:0 applicationdata:33 else:3 elseif:4 end:5 events:6 exit:7 return:8 for:9 while:10 "
    "forward:11 function:12 goto:13 if:14 then:28 include:16 log:17 createbundle:18 onevent:20 raise:21 "
    "script:23 python:24 set:26 wait:30 moxlang:22 label:15 parameters:32 jsonbody:34 jsonsrc:35 "
    "xmlbody:36 soapbody:37 xmlsrc:38 html:39 pythonfile:25 define:45 localcall:46 remotecall:47 "
    "remoteeventcall:48 httpcontent:40 evaluatescript:49 reference:50 destroybundle:56 insert:51 "
    "remove:52 lookup:53 clear:59 timer:60 class:57 logconfig:62 private:63 public:64 new:66 "
    "protected:65 delete:67 streamfrom:69 streamto:68 messageblocksrc:71 read:73 write:72 operator:75 "
    "activebundle:76 deactivebundle:77 popfront:78 pushback:79 assert:81 continue:82 break:83 switch:84 "
    "case:85 default:86 int8:87 int16:88 int32:89 int64:90 uint8:91 uint16:92 uint32:93 uint64:94 "
    "string:97 double:96 boolean:95 bytes:147 object:19 messageblock:99 pair:98 params:123 hashmap:100 "
    "list:101 vector:117 hashmap-iterator:118 list-iterator:119 vector-iterator:120 long:112 append:124 "
    "destroychained:125 disjoint:126 duplicatechained:127 messageblock2string:128 getchainedcapacity:129 "
    "getchainedlength:130 getchainedspace:131 reclaimgarbage:132 rewindchained:133 "
    "string2messageblock:134 advancereadptr:136 advancewriteptr:135 array:121 array-iterator:122 "
    "pointer:137 pyvariable:143 bytecpy:145 bytezero:144 bytewrite:148 byteread:146 streamfrombyte:150 "
    "streamtobyte:149 update:54 longmap:100 longmap-iterator:118 stringmap:100 stringmap-iterator:118 "
    "stringstring:100 stringstring-iterator:118 longstring:100 longstring-iterator:118 longlong:100 "
    "longlong-iterator:118 stringlong:100 stringlong-iterator:118 stack:102 queue:103 front:161 back:162 "
    "top:164 pop:165 push:163 size:160 empty:158 erase:159 readdir:74 file:44 variable:29 ";

// Splits the list at white space, which is why each piece of the literal ends with a space;
// without it two entries would be glued together at the join. The result is a vector because order
// is compared later and ids repeat: hashmap and longmap both have 100.
std::vector<std::pair<std::string, int>> CoreTags() {
  std::vector<std::pair<std::string, int>> tags;
  std::istringstream in(kCoreTags);
  std::string entry;
  while (in >> entry) {
    // For "hashmap-iterator:118" this gives "hashmap-iterator" and 118. An entry without a colon
    // would be passed to stoi from its start, which throws for a plain word and so fails the test.
    size_t colon = entry.rfind(':');
    tags.emplace_back(entry.substr(0, colon), std::stoi(entry.substr(colon + 1)));
  }
  return tags;
}

}  // namespace

// First compares the sink's own tag table with the list above, then parses one small document per
// tag to check class, type id, text handling, line numbers and nesting.
TEST_F(ParserTest, EveryCoreTagMakesItsElementAndRoutesTextAndEnd) {
  const auto tags = CoreTags();
  // The count is written out, so adding a core tag means changing this number as well as the list.
  ASSERT_EQ(142u, tags.size());
  CXmlElementSinkImpl sink(nullptr);
  // Vectors are compared, not sets, so the order of the table is checked along with the spelling.
  std::vector<std::string> table(sink.GetCoreTags().begin(), sink.GetCoreTags().end());
  std::vector<std::string> expected;
  for (const auto& tag : tags) expected.push_back(tag.first);
  EXPECT_EQ(expected, table);

  // The tags that keep their text; every other tag records only its line.
  // The script element keeps its text as its script body.
  const std::set<std::string> keepText = {"applicationdata", "log",     "httpcontent", "python",
                                          "jsonbody",        "xmlbody", "soapbody"};
  for (const auto& tag : tags) {
    const std::string& t = tag.first;
    // The test document already has a moxlang root, and a second one inside it is refused, as a
    // later test shows.
    if (t == "moxlang") continue;
    SCOPED_TRACE(t);
    ASSERT_EQ(CYM_OK, Parse("<moxlang>\n<" + t + ">\n te<![CDATA[x]]>t<then/>\n</" + t + ">\n</moxlang>")) << error;
    CXmlElement* e = ChildAt(root.get(), 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(tag.second, e->GetType());
    // Declarations that share a class answer the class's name; some chain
    // and byte statements answer a longer name of their own.
    static const std::map<std::string, std::string> kSharedNames = {
        {"string", "CYMString"},
        {"hashmap-iterator", "hashmapiterator"},
        {"list-iterator", "listiterator"},
        {"longmap", "hashmap"},
        {"stringmap", "hashmap"},
        {"longlong", "hashmap"},
        {"longstring", "hashmap"},
        {"stringlong", "hashmap"},
        {"stringstring", "hashmap"},
        {"longmap-iterator", "hashmapiterator"},
        {"stringmap-iterator", "hashmapiterator"},
        {"longlong-iterator", "hashmapiterator"},
        {"longstring-iterator", "hashmapiterator"},
        {"stringlong-iterator", "hashmapiterator"},
        {"stringstring-iterator", "hashmapiterator"},
        {"messageblock2string", "flattenchained"},
        {"advancereadptr", "advancechainedreadptr"},
        {"advancewriteptr", "advancechainedwriteptr"},
        {"streamtobyte", "streamtobytes"},
        {"streamfrombyte", "streamfrombytes"},
        {"createbundle", "newsession"},
        {"destroybundle", "deletesession"}};
    auto shared = kSharedNames.find(t);
    EXPECT_EQ(shared == kSharedNames.end() ? t : shared->second, e->GetElementName());
    EXPECT_EQ(keepText.count(t) ? "\n text\n" : "", e->get_content());
    if (t == "script") {
      // The cast is to a reference, so an element of another class throws and fails the test
      // instead of giving a null pointer.
      EXPECT_EQ("\n text\n", dynamic_cast<CXmlScript&>(*e).get_scriptBody());
    }
    EXPECT_EQ(2u, e->GetStartLine());
    EXPECT_EQ(3u, e->GetTextLine());  // the last piece, "\n", starts on line 3
    EXPECT_EQ(4u, e->GetEndLine());
    // The child must hang below the tested element and not beside it, so each tag has to open a
    // level of its own, even one that keeps no text.
    ASSERT_EQ(1u, e->Children().size());
    EXPECT_EQ(ELEM_THEN, e->Children()[0]->GetType());
  }
  EXPECT_TRUE(TracesWith("Unsupport").empty());
}

TEST_F(ParserTest, UnknownTagFailsWithTheExactTraceAndReport) {
  // Tags are matched exactly: another letter case is no core tag.
  for (const char* tag : {"foo", "IF", "Include", "LOG"}) {
    SCOPED_TRACE(tag);
    // The comparison below expects exactly one line, so lines from the previous tag must not
    // remain.
    traces.clear();
    const std::string t(tag);
    const std::string text = "<moxlang>\n  <log>a</log>\n  <" + t + " a=\"1\">x<if/></" + t + ">\n  <set/>\n</moxlang>\n";
    EXPECT_EQ(CYM_ERROR_FAILURE, Parse(text, "/s/bad.mlang"));
    EXPECT_FALSE(root);
    // One line only, although the unknown element holds text and a child and has a sibling after
    // it: nothing behind the first unknown tag adds a second complaint.
    EXPECT_EQ(std::vector<std::string>{"!!!!!!!!!!!!!, Unsupport Element " + t + ",line=3 of file:/s/bad.mlang"},
              TracesWith("!!!!!!!!!!!!!, Unsupport Element"));
    // Code 0 and the loader's reason: Expat read the whole text; the
    // position is its end, the reason names the tag and its line.
    EXPECT_EQ(Report("unknown element <" + t + "> at line 3", 0, 6, 0, "/s/bad.mlang"), error);
  }
}

TEST_F(ParserTest, MalformedXmlFailsWithExpatsReport) {
  // Lines count from 1 and columns from 0. In the duplicate attribute case "<moxlang a='1' " takes
  // columns 0 to 14, so the second "a" is reported at column 15. For a mismatched end tag the
  // column is that of the name, after the two characters "</".
  struct Case {
    const char* text;
    const char* reason;
    int code, line, column;
  } cases[] = {
      {"<moxlang>\n  <if cond=\"a\">\n</moxlang>", "mismatched tag", 7, 3, 2},
      {"", "no element found", 3, 1, 0},
      {"<moxlang/>\n<moxlang/>", "junk after document element", 9, 2, 0},
      {"<moxlang>\n<log>&nope;</log></moxlang>", "undefined entity", 11, 2, 5},
      {"<moxlang a='1' a='2'/>", "duplicate attribute", 8, 1, 15},
      {"<moxlang>\n<log>\x01</log></moxlang>", "not well-formed (invalid token)", 4, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CYM_ERROR_FAILURE, Parse(c.text, "/s/broken.mlang"));
    EXPECT_FALSE(root);
    EXPECT_EQ(Report(c.reason, c.code, c.line, c.column, "/s/broken.mlang"), error);
  }
  // A zero byte inside the text is an XML error, not the end of the text.
  EXPECT_EQ(CYM_ERROR_FAILURE, Parse(std::string("<moxlang>\0</moxlang>", 20)));
  // The length 20 is 9 for the opening tag, 1 for the zero byte and 10 for the closing tag.
  // Without it the string would be built only up to the zero, and the closing tag would never
  // reach the parser.
  EXPECT_NE(std::string::npos, error.find("Code:4\n"));
}

// A document without a moxlang root gets a report of its own, never the
// text an earlier page left.
TEST_F(ParserTest, DocumentWithoutMoxlangFailsWithAReportOfItsOwn) {
  const std::string reason = "\t\tReason: the document has no <moxlang> element\n";
  // The marker stands in for an earlier page's report. If the parse left error untouched, the
  // search for the reason below would fail.
  error = "earlier";
  EXPECT_EQ(CYM_ERROR_FAILURE, Parse("<if cond=\"a\"><log>x</log><function name=\"f\"/></if>"));
  EXPECT_FALSE(root);
  EXPECT_NE(std::string::npos, error.find(reason)) << error;

  // "events" without a root is traced and parses on.
  error = "earlier";
  EXPECT_EQ(CYM_ERROR_FAILURE, Parse("<events><onevent event=\"e\"/></events>"));
  EXPECT_EQ(std::vector<std::string>{"MarkVm Parser can not find root element ,maybe wrong schema, Missing moxlang schema"},
            TracesWith("MarkVm Parser"));
  EXPECT_NE(std::string::npos, error.find(reason)) << error;
}

// In both texts an element is still open around the refused moxlang, and its end tag comes
// afterwards, so it must still exist then. The second text has no outer moxlang, which shows that
// any open element is enough for the refusal.
TEST_F(ParserTest, NestedMoxlangIsRefusedWithoutFreeingOpenElements) {
  const char* texts[] = {
      "<moxlang>\n<function name=\"f\"><moxlang xmlns=\"n\"><log>x</log></moxlang><log>y</log></function>\n</moxlang>",
      "<if>\n<moxlang><function name=\"g\"/></moxlang>\n</if>",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    traces.clear();
    EXPECT_EQ(CYM_ERROR_FAILURE, Parse(text, "/s/nested.mlang"));
    EXPECT_FALSE(root);
    EXPECT_EQ(std::vector<std::string>{"!!!!!!!!!!!!!, nested moxlang element,line=2 of file:/s/nested.mlang"},
              TracesWith("!!!!!!!!!!!!!, nested"));
    // Code 0 because the XML itself is well formed; the refusal comes from the loader and not from
    // Expat.
    EXPECT_NE(std::string::npos, error.find("\t\tCode:0\n"));
  }
}

TEST_F(ParserTest, NestingDeeperThanTheLimitFails) {
  // The root counts as the first level, hence the loops from 1: nested(3) is a moxlang with two
  // "then" elements inside each other.
  auto nested = [](size_t levels) {
    std::string text = "<moxlang>";
    for (size_t i = 1; i < levels; ++i) text += "<then>";
    for (size_t i = 1; i < levels; ++i) text += "</then>";
    return text + "</moxlang>";
  };
  const size_t limit = CXmlElementSinkImpl::kMaxDepth;
  ASSERT_EQ(CYM_OK, Parse(nested(limit))) << error;
  // Each level holds one element, so the size of the whole tree, root included, equals the number
  // of levels.
  EXPECT_EQ(limit, root->Size());

  EXPECT_EQ(CYM_ERROR_FAILURE, Parse(nested(limit + 1)));
  EXPECT_FALSE(root);
  // The number is spelled out here while the limit above comes from the constant, so a change of
  // kMaxDepth must be carried into this text too.
  EXPECT_EQ(std::vector<std::string>{"!!!!!!!!!!!!!, Element nesting deeper than 1024 levels,line=1 of file:/s/page.mlang"},
            TracesWith("!!!!!!!!!!!!!, Element nesting"));
  // Far past the limit the parse must still return an ordinary failure; code that called itself
  // once per level could run out of stack at this depth.
  EXPECT_EQ(CYM_ERROR_FAILURE, Parse(nested(200000)));
}

TEST_F(ParserTest, EachParseStartsFreshWhateverTheLastOneLeft) {
  const std::string good = "<moxlang>\n<log level=\"1\">ok</log>\n</moxlang>";
  const char* bad[] = {
      "<moxlang><function name=\"f\"><if><nope/><log>x</log></if></function></moxlang>",  // sink error, levels open
      "<moxlang><function name=\"f\"><if cond=\"a\"></function></moxlang>",                // Expat error, levels open
      "<if><then/></if>",                                                                 // no root
  };
  // Each bad text is followed by the same good one, so anything left from the failure, such as
  // open levels or an old root, would show in the good tree.
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CYM_ERROR_FAILURE, Parse(text));
    ASSERT_EQ(CYM_OK, Parse(good)) << error;
    EXPECT_EQ("root#22 @1/2/3 | CXmlRoot:  (id =   scope = )\n  log#17 @2/2/2\n", PrintTree(root.get()));
  }
}

namespace {

// An extension element that records the callbacks it receives.
class CTestExtElement : public CXmlElement, public IXmlElementSinkExt {
 public:
  // The element only borrows the log, which belongs to the manager, so the manager must live as
  // long as callbacks can arrive. Destroying the element does not touch the log.
  CTestExtElement(const CYMString& tag, std::vector<std::string>* log) : m_tag(tag), m_log(log) {}
  CYMString GetElementName() const override { return m_tag; }
  void OnStartElement(const char* name, const char** attributes, CXmlParser* parser) override {
    std::string line = std::string("start ") + name;
    // Names and values alternate and a null name ends the array, hence the step of two: k="v" is
    // recorded as " k=v".
    for (const char** a = attributes; a[0]; a += 2) line += std::string(" ") + a[0] + "=" + a[1];
    m_log->push_back(line + (parser ? "" : " (no parser)"));
  }
  void OnEndElement(const char* name, CXmlParser*) override { m_log->push_back(std::string("end ") + name); }
  // Expat's text is not zero-terminated, so the length has to be used to build the string.
  void OnCharacterData(const char* data, int length, CXmlParser*) override {
    m_log->push_back(m_tag + ": " + std::string(data, static_cast<size_t>(length)));
  }

 private:
  CYMString m_tag;
  std::vector<std::string>* m_log;
};

class CTestExtManager : public IXmlElementExtManager {
 public:
  int Init() override {
    ++m_inits;
    return CYM_OK;
  }
  // Null means that this manager does not know the tag. Tags shorter than four letters are fine:
  // compare then uses what there is and finds no match.
  CXmlElement* FindStartHandler(const CYMString& tag) override {
    return tag.compare(0, 4, "ext-") == 0 ? new CTestExtElement(tag, &m_log) : nullptr;
  }

  int m_inits = 0;
  std::vector<std::string> m_log;
};

}  // namespace

TEST_F(ParserTest, ExtensionTagsGetTheirOwnStartTextAndEndCallbacks) {
  // Declared before the builder so that it is destroyed after it. The tree in root outlives both,
  // which works because the elements' destructors do not use the log.
  CTestExtManager manager;
  CXmlObjectTreeBuilder extBuilder(&manager);
  CXmlRoot* out = nullptr;
  CYMString text = "<moxlang><ext-a k=\"v\">one<ext-b>two</ext-b>three</ext-a><log>l</log></moxlang>";
  ASSERT_EQ(CYM_OK, extBuilder.ParseStream(text, out, error)) << error;
  root.reset(out);
  EXPECT_EQ(1, manager.m_inits);
  // The inner element's callbacks fall between the two texts of the outer one, and "three" goes to
  // ext-a again, so text follows the innermost open element.
  EXPECT_EQ((std::vector<std::string>{"start ext-a k=v", "ext-a: one", "start ext-b", "ext-b: two", "end ext-b",
                                      "ext-a: three", "end ext-a"}),
            manager.m_log);
  // The extension elements keep 0 as text and end line and have no content, since those events
  // went to their callbacks instead. The log element after them is recorded as usual.
  EXPECT_EQ("root#22 @1/0/1 | CXmlRoot:  (id =   scope = )\n"
            "  ext-a#2 @1/0/0 | CXmlElement( tag =  content = \n"
            "    ext-b#2 @1/0/0 | CXmlElement( tag =  content = \n"
            "  log#17 @1/1/1\n",
            PrintTree(root.get()));

  // A tag no extension knows is still unsupported; a second sink
  // initialises the manager again (the manager fills its table once).
  EXPECT_EQ(CYM_ERROR_FAILURE, extBuilder.ParseStream("<moxlang><other/></moxlang>", out, error));
  CXmlElementSinkImpl second(&manager);
  // Two after the second sink, so the failed parse in between did not initialise the manager
  // again.
  EXPECT_EQ(2, manager.m_inits);
}
