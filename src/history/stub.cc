// Stand-ins until the snapshot history module lands.
#include "history/classify.h"
#include "history/snapshots.h"
#include "history/versions.h"
