// The feature registrar: codes, registration, deregistration, the lookups, and
// what happens when memory runs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc.h"
#include "pelkoAPIs.h"
#include "testSupport.h"

namespace {

using pelkotest::LibraryTest;
using pelkotest::registerFeature;

// Takes the application name first, while the record is filled feature first, so the swap happens
// here and the tests can keep the order in which the two names form a code. The record only points
// at the caller's strings, and a null name is passed through unchanged, which the null argument
// test relies on.
PELKOFeatureObject names(const char* app, const char* feature) {
  return PELKOFeatureObject{const_cast<char*>(feature), const_cast<char*>(app)};
}

// A pointer value no allocation returns: out pointers must keep it.
char* const kUntouched = reinterpret_cast<char*>(0x1);

// The text a lookup hands out, freed; or "<501>" etc. for another result,
// and then the out pointer must be untouched.
template <typename Lookup>
std::string handedOut(Lookup lookup) {
  char* out = kUntouched;
  PELKOErrorCode result = lookup(&out);
  if (result != PELKO_SUCCESS) {
    EXPECT_EQ(out, kUntouched) << "out pointer written with result " << result;
    return "<" + std::to_string(result) + ">";
  }
  std::string text = out;
  std::free(out);
  return text;
}

// The code registered for (app, feature), or "<501>" etc. for another result.
std::string codeOf(const char* app, const char* feature) {
  PELKOFeatureObject object = names(app, feature);
  return handedOut([&](char** out) { return PELKOGetFeatureCodeFromRegistrar(&object, out); });
}

std::string appOf(const char* code) {
  return handedOut([&](char** out) { return PELKOGetAppName(code, out); });
}

using FeatureRegistrar = LibraryTest;

TEST_F(FeatureRegistrar, RegisteringAppLoginHandsOutItsCodeAndTheLookupsFindIt) {
  PELKOFeatureObject object = names("App", "Login");
  char* code = nullptr;
  ASSERT_EQ(PELKORegister(&object, &code), PELKO_SUCCESS);
  ASSERT_NE(code, nullptr);
  EXPECT_STREQ(code, "AppLogin");
  std::free(code);  // the registration keeps its own copy

  EXPECT_TRUE(isFeatureRegistered("AppLogin"));
  EXPECT_EQ(appOf("AppLogin"), "App");
  EXPECT_EQ(codeOf("App", "Login"), "AppLogin");

  // Each lookup hands out a block of its own.
  char* first = nullptr;
  char* second = nullptr;
  ASSERT_EQ(PELKOGetAppName("AppLogin", &first), PELKO_SUCCESS);
  ASSERT_EQ(PELKOGetAppName("AppLogin", &second), PELKO_SUCCESS);
  // Both blocks are still held at this point. Had the first been freed before the second call, the
  // allocator could have returned the same address again and the comparison would prove nothing.
  EXPECT_NE(first, second);
  std::free(first);
  std::free(second);
}

TEST_F(FeatureRegistrar, SecondRegistrationOfACodeIsRefusedAndKeepsTheOutPointer) {
  registerFeature("App", "Login");
  PELKOFeatureObject object = names("App", "Login");
  char* code = kUntouched;
  EXPECT_EQ(PELKORegister(&object, &code), PELKO_FEATURE_ALREADY_REGISTERED);
  EXPECT_EQ(code, kUntouched);
  // Exactly one registration: one deregistration empties it.
  EXPECT_EQ(PELKODeRegister("AppLogin"), PELKO_SUCCESS);
  // The second removal must find nothing. If the refused registration had still added an entry,
  // this call would succeed.
  EXPECT_EQ(PELKODeRegister("AppLogin"), PELKO_FEATURE_NOT_REGISTERED);
  EXPECT_FALSE(isFeatureRegistered("AppLogin"));
}

TEST_F(FeatureRegistrar, PairsThatFormTheSameCodeAreOneFeature) {
  registerFeature("ab", "c");
  // "ab" + "c" and "a" + "bc" both give "abc". Registration goes by the formed code, so the second
  // pair is refused although neither of its names matches the first pair.
  PELKOFeatureObject other = names("a", "bc");
  char* code = kUntouched;
  EXPECT_EQ(PELKORegister(&other, &code), PELKO_FEATURE_ALREADY_REGISTERED);
  EXPECT_EQ(code, kUntouched);

  // The name lookup compares both names, not the formed code.
  EXPECT_EQ(codeOf("a", "bc"), "<501>");
  EXPECT_EQ(codeOf("ab", "c"), "abc");
  EXPECT_EQ(appOf("abc"), "ab");
  EXPECT_EQ(PELKODeRegister("abc"), PELKO_SUCCESS);
  EXPECT_EQ(codeOf("ab", "c"), "<501>");
  EXPECT_FALSE(isFeatureRegistered("abc"));
}

TEST_F(FeatureRegistrar, EmptyNamesFormCodesFromTheOtherName) {
  struct Case {
    const char* name;
    const char* app;
    const char* feature;
    const char* code;
  } cases[] = {
      {"empty application name", "", "Login", "Login"},
      {"empty feature name", "App", "", "App"},
      {"both empty", "", "", ""},
  };
  // The cases share one registry and nothing is removed between them. This works because their
  // codes "Login", "App" and "" all differ, so each registration is the first of its code.
  for (const Case& c : cases) {
    EXPECT_EQ(registerFeature(c.app, c.feature), c.code) << c.name;
    EXPECT_TRUE(isFeatureRegistered(c.code)) << c.name;
    EXPECT_EQ(appOf(c.code), c.app) << c.name;
    EXPECT_EQ(codeOf(c.app, c.feature), c.code) << c.name;
    // An empty code must collide with itself like any other, so the pair with two empty names is
    // refused the second time too.
    PELKOFeatureObject again = names(c.app, c.feature);
    EXPECT_EQ(PELKORegister(&again, nullptr), PELKO_FEATURE_ALREADY_REGISTERED) << c.name;
  }
}

TEST_F(FeatureRegistrar, NullOutPointersAreAllowedEverywhere) {
  PELKOFeatureObject object = names("App", "Login");
  EXPECT_EQ(PELKORegister(&object, nullptr), PELKO_SUCCESS);
  EXPECT_TRUE(isFeatureRegistered("AppLogin"));
  EXPECT_EQ(PELKOGetFeatureCodeFromRegistrar(&object, nullptr), PELKO_SUCCESS);
  EXPECT_EQ(PELKOGetAppName("AppLogin", nullptr), PELKO_SUCCESS);
  // Shares the application name with the registered feature and differs only in the feature name.
  // Without an out pointer the result code is the only answer, so a miss must still be told apart
  // from a hit.
  PELKOFeatureObject missing = names("App", "Logout");
  EXPECT_EQ(PELKOGetFeatureCodeFromRegistrar(&missing, nullptr), PELKO_FEATURE_NOT_REGISTERED);
  EXPECT_EQ(PELKOGetAppName("AppLogout", nullptr), PELKO_FEATURE_NOT_REGISTERED);
}

TEST_F(FeatureRegistrar, NullArgumentsGiveNullArgumentAndChangeNothing) {
  PELKOFeatureObject noApp = names(nullptr, "Login");
  PELKOFeatureObject noFeature = names("App", nullptr);
  PELKOFeatureObject neither = names(nullptr, nullptr);
  // The casts give every element the same type, which a braced list in a range-based for needs; a
  // plain nullptr beside pointers to non-const records would not compile.
  for (const PELKOFeatureObject* object :
       {static_cast<const PELKOFeatureObject*>(nullptr), static_cast<const PELKOFeatureObject*>(&noApp),
        static_cast<const PELKOFeatureObject*>(&noFeature),
        static_cast<const PELKOFeatureObject*>(&neither)}) {
    char* out = kUntouched;
    EXPECT_EQ(PELKORegister(object, &out), PELKO_NULL_ARGUMENT);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(PELKOGetFeatureCodeFromRegistrar(object, &out), PELKO_NULL_ARGUMENT);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(getFeatureCode(object), nullptr);
  }
  // "Login" and "App" are the codes that would result if a null name were treated like an empty
  // one. Empty names are valid and null names are not, so neither code may exist.
  EXPECT_FALSE(isFeatureRegistered("Login"));
  EXPECT_FALSE(isFeatureRegistered("App"));

  char* out = kUntouched;
  EXPECT_EQ(PELKOGetAppName(nullptr, &out), PELKO_NULL_ARGUMENT);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(PELKODeRegister(nullptr), PELKO_NULL_ARGUMENT);
  EXPECT_FALSE(isFeatureRegistered(nullptr));
  EXPECT_EQ(deleteFeatureObjectRecord(nullptr), PELKO_NULL_ARGUMENT);
}

TEST_F(FeatureRegistrar, GetFeatureCodeFormsAFreshCodeWithoutRegistering) {
  PELKOFeatureObject object = names("Storage", "Backup");
  char* code = getFeatureCode(&object);
  ASSERT_NE(code, nullptr);
  EXPECT_STREQ(code, "StorageBackup");
  // Compares addresses, not text: the code must be a new block, because the caller frees it and
  // the names here are string literals.
  EXPECT_NE(code, object.mAppName);
  std::free(code);
  EXPECT_FALSE(isFeatureRegistered("StorageBackup"));
}

// Removes registrations in several orders (newest, oldest, middle first) and
// checks after each step that exactly the rest stay findable. The name lookup
// walks the list itself, so a broken link shows up there.
TEST_F(FeatureRegistrar, DeregistrationInAnyOrderKeepsTheOthersFindable) {
  const std::vector<std::string> features = {"A", "B", "C", "D", "E"};  // E is registered last
  struct Case {
    const char* name;
    std::vector<int> order;  // indexes into features
  } cases[] = {
      {"newest first", {4, 3, 2, 1, 0}},
      {"oldest first", {0, 1, 2, 3, 4}},
      {"middle out", {2, 1, 3, 0, 4}},
      {"alternating", {4, 0, 3, 1, 2}},
  };
  // Every order removes all five features, so each case starts on an empty registry and can
  // register the same names again. "Middle out" takes C from between B and D, then B from between
  // A and D, then D from between A and E, then A at one end, and last E, the sole entry.
  for (const Case& c : cases) {
    for (const std::string& f : features) registerFeature("App", f.c_str());
    std::vector<bool> present(features.size(), true);
    for (int gone : c.order) {
      const std::string code = "App" + features[gone];
      EXPECT_EQ(PELKODeRegister(code.c_str()), PELKO_SUCCESS) << c.name << ": " << code;
      present[gone] = false;
      // All five features are checked after each removal, the removed ones included, so an entry
      // that is lost too early and one that comes back both show up at the step that caused it.
      for (std::size_t i = 0; i < features.size(); ++i) {
        const std::string other = "App" + features[i];
        EXPECT_EQ(isFeatureRegistered(other.c_str()), present[i]) << c.name << ": " << other;
        EXPECT_EQ(codeOf("App", features[i].c_str()), present[i] ? other : "<501>")
            << c.name << ": " << other;
        EXPECT_EQ(appOf(other.c_str()), present[i] ? "App" : "<501>") << c.name << ": " << other;
      }
    }
    // The registry must be empty by now, whichever feature went last.
    EXPECT_EQ(PELKODeRegister("AppA"), PELKO_FEATURE_NOT_REGISTERED) << c.name;
  }
}

TEST_F(FeatureRegistrar, ARemovedFeatureCanBeRegisteredAgainInFront) {
  registerFeature("App", "A");
  registerFeature("App", "B");
  registerFeature("App", "C");
  ASSERT_EQ(PELKODeRegister("AppB"), PELKO_SUCCESS);
  // The registration order is now A, C, B. Removing C next takes an entry from between two others,
  // one of them the feature that came back, and removing A then leaves B alone in the list.
  EXPECT_EQ(registerFeature("App", "B"), "AppB");
  ASSERT_EQ(PELKODeRegister("AppC"), PELKO_SUCCESS);
  ASSERT_EQ(PELKODeRegister("AppA"), PELKO_SUCCESS);
  EXPECT_EQ(codeOf("App", "B"), "AppB");
  ASSERT_EQ(PELKODeRegister("AppB"), PELKO_SUCCESS);
  EXPECT_EQ(codeOf("App", "B"), "<501>");
}

TEST_F(FeatureRegistrar, EmptyRegistryFindsNothing) {
  EXPECT_EQ(PELKODeRegister("AppLogin"), PELKO_FEATURE_NOT_REGISTERED);
  // The empty string is a valid code, formed by two empty names, so it counts as not registered
  // rather than as a null argument.
  EXPECT_EQ(PELKODeRegister(""), PELKO_FEATURE_NOT_REGISTERED);
  EXPECT_EQ(codeOf("App", "Login"), "<501>");
  EXPECT_EQ(appOf("AppLogin"), "<501>");
  EXPECT_FALSE(isFeatureRegistered(""));
}

TEST_F(FeatureRegistrar, CodesCompareWholeAndCaseSensitively) {
  EXPECT_EQ(registerFeature("App", "Login"), "AppLogin");
  EXPECT_EQ(registerFeature("App", "login"), "Applogin");
  // Besides other letter cases, the list holds a prefix of a registered code, a code with one
  // letter too many, the bare application name and the empty string, so a comparison that stops
  // early would be caught.
  for (const char* stranger : {"applogin", "APPLOGIN", "AppLog", "AppLoginX", "App", ""}) {
    EXPECT_FALSE(isFeatureRegistered(stranger)) << stranger;
    EXPECT_EQ(appOf(stranger), "<501>") << stranger;
    EXPECT_EQ(PELKODeRegister(stranger), PELKO_FEATURE_NOT_REGISTERED) << stranger;
  }
  EXPECT_EQ(codeOf("app", "Login"), "<501>");
  // Only the lower-case variant goes; its neighbour, which differs in the case of one letter, must
  // survive.
  EXPECT_EQ(PELKODeRegister("Applogin"), PELKO_SUCCESS);
  EXPECT_TRUE(isFeatureRegistered("AppLogin"));
  EXPECT_EQ(codeOf("App", "Login"), "AppLogin");
}

TEST_F(FeatureRegistrar, CallerMayChangeOrReleaseItsRecordAfterRegistering) {
  char* app = strdup("Storage");
  char* feature = strdup("Backup");
  PELKOFeatureObject object{feature, app};
  ASSERT_EQ(PELKORegister(&object, nullptr), PELKO_SUCCESS);
  // The replacements are exactly as long as the originals, so they fit into the strdup blocks.
  // Changing the text first and freeing it later tests the two separately: a registration that
  // kept the caller's pointers would already answer "Xtorage" here.
  std::strcpy(app, "Xtorage");
  std::strcpy(feature, "Xackup");
  EXPECT_EQ(appOf("StorageBackup"), "Storage");
  EXPECT_EQ(codeOf("Storage", "Backup"), "StorageBackup");
  std::free(app);
  std::free(feature);
  EXPECT_TRUE(isFeatureRegistered("StorageBackup"));
  EXPECT_EQ(appOf("StorageBackup"), "Storage");
  EXPECT_FALSE(isFeatureRegistered("XtorageXackup"));
}

TEST_F(FeatureRegistrar, TerminatingForgetsEveryRegistrationAndTheCodesComeBackTheSame) {
  const std::string login = registerFeature("App", "Login");
  const std::string backup = registerFeature("Storage", "Backup");
  ASSERT_EQ(terminateFeatureRegister(), PELKO_SUCCESS);
  // The lookups, and the registrations further down, run without another initialize call: after
  // terminating, the registry must behave like an empty one, not like one out of service.
  EXPECT_EQ(appOf("AppLogin"), "<501>");
  EXPECT_EQ(codeOf("Storage", "Backup"), "<501>");
  EXPECT_EQ(PELKODeRegister("AppLogin"), PELKO_FEATURE_NOT_REGISTERED);
  EXPECT_FALSE(isFeatureRegistered("StorageBackup"));
  EXPECT_EQ(registerFeature("App", "Login"), login);
  EXPECT_EQ(registerFeature("Storage", "Backup"), backup);
  EXPECT_EQ(terminateFeatureRegister(), PELKO_SUCCESS);
  EXPECT_EQ(terminateFeatureRegister(), PELKO_SUCCESS);  // on an empty registry too
}

TEST_F(FeatureRegistrar, InitializingReleasesWhatTheRegistryHeld) {
  registerFeature("App", "Login");
  registerFeature("App", "Logout");
  ASSERT_EQ(initializeFeatureRegister(), PELKO_SUCCESS);
  EXPECT_FALSE(isFeatureRegistered("AppLogin"));
  EXPECT_EQ(codeOf("App", "Logout"), "<501>");
  // Nothing of the old list is left behind: registering again is a first time.
  EXPECT_EQ(registerFeature("App", "Login"), "AppLogin");
  // One removal succeeds and the next finds nothing, so the new registration is the only entry for
  // this code.
  EXPECT_EQ(PELKODeRegister("AppLogin"), PELKO_SUCCESS);
  EXPECT_EQ(PELKODeRegister("AppLogin"), PELKO_FEATURE_NOT_REGISTERED);
}

// ---- Exhausted memory ------------------------------------------------------

// Every allocation PELKORegister makes, failed in turn: 400, nothing
// registered, the out pointer untouched, and the registry still a sound list.
// Run on an empty registry, on a filled one, with and without an out pointer,
// and for a code whose uses are still tracked after it was deregistered.
TEST_F(FeatureRegistrar, RegisterFailsCleanlyAtEveryAllocation) {
  struct Case {
    const char* name;
    std::vector<const char*> before;  // features registered first, app "App"
    bool withOut;
    bool trackedThenDeregistered;
  } cases[] = {
      {"empty registry", {}, true, false},
      {"empty registry, no out pointer", {}, false, false},
      {"filled registry", {"A", "B", "C"}, true, false},
      {"filled registry, no out pointer", {"A", "B"}, false, false},
      {"code still tracked", {"A"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a reset library, so that neither registrations nor tracked uses of the
    // case before can change which allocations are made.
    ASSERT_EQ(PELKOInitialize(nullptr), PELKO_SUCCESS);
    for (const char* f : c.before) registerFeature("App", f);
    // Leaves a use on record for "AppNew" while the code itself is no longer registered, so the
    // sweep below registers a code that the tracking side already knows.
    if (c.trackedThenDeregistered) {
      registerFeature("App", "New");
      ASSERT_EQ(pelkotest::track("AppNew", kPGUI, kREAD, 5), PELKO_SUCCESS);
      ASSERT_EQ(PELKODeRegister("AppNew"), PELKO_SUCCESS);
    }
    PELKOFeatureObject object = names("App", "New");
    char* out = kUntouched;
    // The first callback checks each attempt that met a failed allocation, the second the attempt
    // that got through. All attempts share `out`, so it still has to hold its preset value when
    // the next one starts.
    const long points =
        pelkotest::sweepAllocations([&] { return PELKORegister(&object, c.withOut ? &out : nullptr); },
                                    [&](PELKOErrorCode result) {
                                      EXPECT_EQ(result, PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL);
                                      EXPECT_EQ(out, kUntouched);
                                      EXPECT_FALSE(isFeatureRegistered("AppNew"));
                                      EXPECT_EQ(codeOf("App", "New"), "<501>");
                                      for (const char* f : c.before)
                                        EXPECT_EQ(codeOf("App", f), std::string("App") + f);
                                    },
                                    [&](PELKOErrorCode result) {
                                      EXPECT_EQ(result, PELKO_SUCCESS);
                                      if (c.withOut) {
                                        ASSERT_NE(out, kUntouched);
                                        EXPECT_STREQ(out, "AppNew");
                                        std::free(out);
                                      }
                                    });
    // Code, record, copy and the copy's two names make 5, and the handed-out code makes 6. The
    // lower bound makes sure that the sweep really reached these allocations; a larger number is
    // accepted.
    EXPECT_GE(points, c.withOut ? 6 : 5);  // code, record, copy with its two names, handed-out code
    EXPECT_EQ(appOf("AppNew"), "App");
    // The new registration stands in front of the old ones and removes cleanly.
    ASSERT_EQ(PELKODeRegister("AppNew"), PELKO_SUCCESS);
    for (const char* f : c.before) {
      const std::string code = std::string("App") + f;
      EXPECT_EQ(PELKODeRegister(code.c_str()), PELKO_SUCCESS) << code;
    }
  }
}

TEST_F(FeatureRegistrar, LookupsThatCannotHandOutTheirStringFailWithoutTouchingTheOutPointer) {
  registerFeature("App", "Login");
  PELKOFeatureObject object = names("App", "Login");
  char* out = kUntouched;

  pelkoTestFailAllocation(0);
  EXPECT_EQ(PELKOGetAppName("AppLogin", &out), PELKO_GENERIC_FAILURE);
  EXPECT_EQ(out, kUntouched);
  // Armed anew, so that the second lookup meets a failure of its own.
  pelkoTestFailAllocation(0);
  EXPECT_EQ(PELKOGetFeatureCodeFromRegistrar(&object, &out), PELKO_GENERIC_FAILURE);
  EXPECT_EQ(out, kUntouched);
  pelkoTestFailAllocation(-1);

  // Without an out pointer nothing needs memory; the answers stand.
  pelkoTestFailAllocation(0);
  EXPECT_EQ(PELKOGetAppName("AppLogin", nullptr), PELKO_SUCCESS);
  EXPECT_EQ(PELKOGetFeatureCodeFromRegistrar(&object, nullptr), PELKO_SUCCESS);
  EXPECT_TRUE(isFeatureRegistered("AppLogin"));
  // Must be switched off before the checks below, because both helpers ask for an out string and
  // so need memory again.
  pelkoTestFailAllocation(-1);

  // The registration is intact afterwards.
  EXPECT_EQ(appOf("AppLogin"), "App");
  EXPECT_EQ(codeOf("App", "Login"), "AppLogin");
}

TEST_F(FeatureRegistrar, GetFeatureCodeGivesNullWhenMemoryRunsOut) {
  PELKOFeatureObject object = names("App", "Login");
  pelkoTestFailAllocation(0);
  EXPECT_EQ(getFeatureCode(&object), nullptr);
  pelkoTestFailAllocation(-1);
  // The same record works once memory is back, so the failure belonged to that one call and left
  // nothing behind.
  char* code = getFeatureCode(&object);
  ASSERT_NE(code, nullptr);
  EXPECT_STREQ(code, "AppLogin");
  std::free(code);
}

}  // namespace
