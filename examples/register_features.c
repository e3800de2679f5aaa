/* A small host: registers a few features, tracks one use of each and prints
 * the feature codes the library hands out. Exits 0 when every use was tracked
 * or collection is off (DO_NOT_TRACK), 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "pelkoAPIs.h"

int main(void) {
  static const char* const features[][2] = {
      {"Storage", "Login"}, {"Storage", "Backup"}, {"Monitor", "Alerts"}};
  size_t i;
  int off = 0, failed = 0;
  PELKOInitialize(NULL);
  for (i = 0; i < sizeof features / sizeof features[0]; ++i) {
    PELKOFeatureObject feature;
    PELKOTrackRecordObject use;
    char* code = NULL;
    PELKOErrorCode result;
    feature.mAppName = (char*)features[i][0];
    feature.mFeatureName = (char*)features[i][1];
    result = PELKORegister(&feature, &code);
    if (result != PELKO_SUCCESS) {
      fprintf(stderr, "register %s/%s: result %d\n", features[i][0], features[i][1], (int)result);
      return 1;
    }
    use.mFeatureCode = code;
    use.mInterfaceName = kPGUI;
    use.mOpCode = kREAD;
    use.mTime = time(NULL);
    result = PELKOTrackInstance(&use);
    printf("%-8s %-8s -> %s (track: %d)\n", features[i][0], features[i][1], code, (int)result);
    free(code);
    if (result == PELKO_TRACKING_DISABLED)
      off = 1;
    else if (result != PELKO_SUCCESS)
      failed = 1;
  }
  /* DO_NOT_TRACK set by the user is no failure: it is their choice. */
  if (off) printf("collection is off (DO_NOT_TRACK): the uses were not tracked\n");
  PELKOTerminate(NULL);
  return failed;
}
