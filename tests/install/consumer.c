/* A C99 host built against the installed headers and library only. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelkoAPIs.h"

int main(void) {
  PELKOFeatureObject feature = {"Login", "Installed"};
  /* mFeatureCode stays NULL here because the code exists once PELKORegister has returned it. */
  PELKOTrackRecordObject use = {NULL, kPCLI, kWRITE, 60};
  char* code = NULL;
  char* app = NULL;
  int ok;
  if (PELKOInitialize(NULL) != PELKO_SUCCESS || PELKORegister(&feature, &code) != PELKO_SUCCESS) return 1;
  use.mFeatureCode = code;
  /* The chain stops at the first failure, so app is compared after PELKOGetAppName has succeeded. */
  ok = strcmp(code, "InstalledLogin") == 0 && PELKOTrackInstance(&use) == PELKO_SUCCESS &&
       PELKOGetAppName(code, &app) == PELKO_SUCCESS && strcmp(app, "Installed") == 0 &&
       getTrackingTableHead() != NULL && strcmp(PELKOVersionString(), PELKO_VERSION_STRING) == 0;
  printf("C consumer of pelko %s: %s -> %s\n", PELKOVersionString(), code, ok ? "ok" : "FAILED");
  /* The host releases both strings; free accepts NULL if the chain stopped early. */
  free(code);
  free(app);
  PELKOTerminate(NULL);
  return ok ? 0 : 1;
}
