// The JavaScript classes of the containers, iterators and pairs, used from
// page scripts on a started engine.
#include "markvm/IMarkVmManager.h"
#include "page_test_support.h"
#include "runtime_test_support.h"
#include "testsupport.h"
#include "vm_test_support.h"

namespace jsengine_container_test {

using namespace markvm;
using vm_test::CTraceRecorder;

namespace {

// Runs pages on a started engine whose scripts call the container classes, and checks the text
// they print. Each test hands Start a page body with declared containers and scripts, then
// compares the whole engine log with a list of expected lines, so a missing, extra or reordered
// line fails it. A final "done" line shows whether the page ran to its end.
typedef std::vector<std::string> Lines;

class JsContainerTest : public page_test::CEnginePageTest {
 protected:
  // The body goes into the main function as it stands, so it has to be well-formed XML. The "done"
  // log after it is reached only if no script before it ended the run.
  void Start(const std::string& body) {
    StartPage("<moxlang scope=\"application\"><function name=\"main\">" + body +
              "<log>done</log></function></moxlang>");
  }
};

// The closing script asks a string-keyed map for the number 1. That fails the run, which is why
// "done" is missing from the expected lines.
TEST_F(JsContainerTest, MapMethodsFindKeysOfTheirTypeAndHandOutCopiesOfKeys) {
  // The character-data section lets the script use "<" and "&&" unescaped. The n < 5 bound stops
  // the walk if the iterator never equals end().
  Start(R"P(<longlong name="m"/>
    <script><![CDATA[
      var m = context.m;
      m.addValue(1, 10); m.addValue(2, 20); m.addValue(2, 30);
      context.print('size=' + m.size() + ' get=' + m.getValue(2).toLong() + ' has1=' + m.hasValue(1) +
                    ' has9=' + m.hasValue(9));
      var it = m.begin(); var n = 0;
      while (!it.equal(m.end()) && n < 5) { it.first().setValue(99); it.forward(); n++; }
      context.print('walked=' + n + ' still=' + m.hasValue(1) + ' stray=' + m.hasValue(99));
      m.removeValue(1);
      var p = m.getFirst();
      context.print('after remove=' + m.size() + ' first=' + p.first().toLong() + ' second=' + p.second().toLong());
      context.print('next=' + m.getNext() + ' json=' + m.toJson());
      var made = context.createHashMap('string', 'long');
      made.addValue('k', 7);
      context.print('made=' + made.toJson());
      context.destroyHashMap(made);  // a script's own container is the script's to release
    ]]></script>
    <stringstring name="s"/>
    <script>context.s.getValue(1)</script>)P");
  // The second addValue for key 2 leaves 20 in place, so size is 2 and get is 20, not 30. Setting
  // 99 on first() changes only a copy: key 1 is still found and 99 is not.
  EXPECT_EQ((Lines{"size=2 get=20 has1=true has9=false", "walked=2 still=true stray=false",
                   "after remove=1 first=2 second=20", "next=undefined json={\"2\":20}",
                   "made={\"k\":7}"}),
            Log());
}

// The closing resize(-1) fails its script, so no "done" line is expected here either.
TEST_F(JsContainerTest, SequenceStackAndQueueMethods) {
  Start(R"P(<vector name="v" valuetype="int32"/><list name="l" valuetype="string"/>
    <array name="a" valuetype="int32" size="2"/><stack name="s" valuetype="int32"/><queue name="q" valuetype="int32"/>
    <script><![CDATA[
      var v = context.v;
      v.addValue(1); v.addValue(2); v.setIndexOf(0, 5);
      context.print('vector=' + v.toJson() + ' back=' + v.back().toLong() + ' empty=' + v.empty());
      var it = v.endBefore();
      context.print('last=' + it.value().toLong());
      it.backward();
      context.print('first=' + it.value().toLong());
      v.resize(1);
      context.print('resized=' + v.toJson() + ' front of empty list=' + context.l.back());
      context.a.setIndexOf(1, 4);
      context.print('array=' + context.a.toJson() + ' at1=' + context.a.getIndexOf(1).toLong());
      context.s.push(1).push(2);
      context.q.push(1).push(2);
      context.s.pop(); context.q.pop();
      context.print('top=' + context.s.top().toLong() + ' front=' + context.q.front().toLong() +
                    ' sizes=' + context.s.size() + context.q.size());
    ]]></script>
    <script>context.v.resize(-1)</script>)P");
  // The sizes are joined as text: 1 and 1 give "11". After pushing 1 and 2, one pop leaves 1 on
  // the stack but 2 in the queue. The array starts with its two elements, so setting index 1 gives
  // [0,4].
  EXPECT_EQ((Lines{"vector=[5,2] back=2 empty=false", "last=2", "first=5", "resized=[5] front of empty list=undefined",
                   "array=[0,4] at1=4", "top=1 front=2 sizes=11"}),
            Log());
}

// The destroy functions hand back only what the matching create function
// made and nobody took since: a declared variable, a container's element,
// a value of another kind, one bound to a name by reference and one
// destroyed before are refused with a trace line and false, and stay
// usable.
TEST_F(JsContainerTest, DestroyFunctionsHandBackOnlyWhatTheCreateFunctionsMade) {
  // Has to exist before the page starts, since the refusals are traced while the scripts run.
  CTraceRecorder traces;
  Start(R"P(<list name="l" valuetype="string"/><hashmap name="hm" keytype="string" valuetype="list"/>
    <list name="r" valuetype="string"/>
    <script><![CDATA[
      var made = context.createList('string');
      var mb = context.createMessageBlock(8);
      var bound = context.createVector('string');
      context.hm.addValue('k', context.createList('string'));
      context.print('declared=' + context.destroyList(context.l) +
                    ' element=' + context.destroyList(context.hm.getValue('k')) +
                    ' kind=' + context.destroyVector(made) + ' made=' + context.destroyList(made) +
                    ' twice=' + context.destroyList(made) + ' mb=' + context.destroyMessageBlock(mb) +
                    ' nothing=' + context.destroyQueue(5));
    ]]></script>
    <set name="r" value="bound" reference="true"/>
    <script>context.print('bound=' + context.destroyVector(bound))</script>
    <script>context.l.addValue('abc'); context.r.addValue('x'); context.hm.getValue('k').addValue('y');
      context.print('l=' + context.l.toJson() + ' r=' + context.r.toJson() + ' hm=' + context.hm.toJson())</script>)P");
  // A successful destroy returns undefined, a refused one false. The refused destroyVector(made)
  // leaves the list intact, so destroyList(made) still succeeds after it.
  EXPECT_EQ((Lines{"declared=false element=false kind=false made=undefined twice=false mb=undefined nothing=false",
                   "bound=false", "l=[\"abc\"] r=[\"x\"] hm={\"k\":[\"y\"]}", "done"}),
            Log());
  // One trace for each false above: declared, element, kind, twice, nothing and bound.
  EXPECT_EQ(6u, traces.With("refused: the value is not one that context.create").size());
}

}  // namespace
}  // namespace jsengine_container_test
