// A C++17 host built against the installed headers and library only.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "pelkoAPIs.h"

namespace {
// Strings handed out by the library are released with free, as in the C host, so the default
// delete would not match.
struct Free {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, Free>;
}  // namespace

int main() {
  std::string app = "Installed";
  std::string name = "Backup";
  // The fields are plain char*, so the non-const data() of C++17 fits them without a cast.
  PELKOFeatureObject feature{name.data(), app.data()};
  char* raw = nullptr;
  if (PELKOInitialize(nullptr) != PELKO_SUCCESS || PELKORegister(&feature, &raw) != PELKO_SUCCESS) return 1;
  Text code(raw);
  PELKOTrackRecordObject use{code.get(), kPGUI, kREAD, 120};
  char* found = nullptr;
  const bool ok = std::string(code.get()) == "InstalledBackup" && PELKOTrackInstance(&use) == PELKO_SUCCESS &&
                  PELKOGetAppName(code.get(), &found) == PELKO_SUCCESS && std::string(found) == app;
  // Takes ownership after the checks; it holds null if the chain stopped before the lookup.
  Text owned(found);
  std::cout << "C++ consumer: " << code.get() << " -> " << (ok ? "ok" : "FAILED") << '\n';
  PELKOTerminate(nullptr);
  return ok ? 0 : 1;
}
