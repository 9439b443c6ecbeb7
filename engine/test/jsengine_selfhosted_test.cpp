// The compiled self-hosted code the engine library keeps: a context starts
// from it, and a compiled form of another SpiderMonkey build is refused and
// the code compiled afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <js/CompilationAndEvaluation.h>
#include <js/Initialization.h>
#include <js/SourceText.h>
#include <jsapi.h>

#include "jsengine/JSRuntime.h"
#include "jsengine/JSSelfHosted.h"

namespace markvm_test {
namespace {

bool g_compiled = false;  // set when a context compiled the code itself

bool NoteCompiled(JSContext*, JS::SelfHostedCache) {
  g_compiled = true;
  return true;
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// On a thread of its own (one context a thread): a context started from
// `stencil`, then a text that runs self-hosted functions, evaluated in it.
// "" when the context or the run failed.
std::string RunFrom(JS::SelfHostedCache stencil) {
  std::string result;
  std::thread([&] {
    JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
    if (!cx) return;
    if (JS::InitSelfHostedCode(cx, stencil, &NoteCompiled)) {
      JS::RealmOptions options;
      JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
      if (global) {
        JSAutoRealm realm(cx, global);
        const char* text =
            "[3, 1, 2].sort().map(x => x * 2).join() + '|' + 'ab'.padStart(4, '-') + '|' +"
            "Array.from(new Set([5, 5, 6])).length + '|' + [1, [2, [3]]].flat(Infinity).length + '|' +"
            "Object.entries({a: 1}).flat().join(':') + '|' + '%d'.replace(/%(\\w)/g, (m, c) => c.toUpperCase())";
        JS::SourceText<mozilla::Utf8Unit> source;
        JS::CompileOptions compile(cx);
        JS::RootedValue value(cx);
        if (JS::InitRealmStandardClasses(cx) && source.init(cx, text, strlen(text), JS::SourceOwnership::Borrowed) &&
            JS::Evaluate(cx, compile, source, &value) && value.isString()) {
          JS::RootedString string(cx, value.toString());
          JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, string);
          if (chars) result = chars.get();
        }
      }
    }
    JS_DestroyContext(cx);
  }).join();
  return result;
}

const char kExpected[] = "2,4,6|--ab|2|3|a:1|D";

TEST(JsSelfHostedCode, AContextStartsFromTheKeptFormAndAnotherBuildsFormIsCompiledAfresh) {
  ASSERT_TRUE(markvm::CJSRuntime::AcquireLibrary());
  // Debian's library has a build id: the build kept a compiled form.
  const JS::SelfHostedCache kept = markvm::JSSelfHostedStencil();
  ASSERT_GT(kept.size(), 1000u);

  g_compiled = false;
  EXPECT_EQ(kExpected, RunFrom(kept));
  EXPECT_FALSE(g_compiled) << "the kept form was refused";

  // Without a form the context compiles the code; the same results.
  g_compiled = false;
  EXPECT_EQ(kExpected, RunFrom(JS::SelfHostedCache()));
  EXPECT_TRUE(g_compiled);

  // A form whose build id differs (one byte of the id changed) is refused
  // and the code compiled: results as before.
  JS::BuildIdCharVector id;
  ASSERT_TRUE(markvm::JSSelfHostedBuildId(&id));
  // (A form handed to a context has to outlive the library.)
  std::vector<uint8_t>& foreign = *new std::vector<uint8_t>(kept.data(), kept.data() + kept.size());
  const auto at = std::search(foreign.begin(), foreign.end(), id.begin(), id.end(),
                              [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  ASSERT_NE(foreign.end(), at) << "the kept form does not carry the library's build id";
  at[id.length() - 1] ^= 0x5a;
  g_compiled = false;
  EXPECT_EQ(kExpected, RunFrom(JS::SelfHostedCache(foreign.data(), foreign.size())));
  EXPECT_TRUE(g_compiled);
}

}  // namespace
}  // namespace markvm_test
