// The merge-review runner, started with the managed node runtime. Reviews are not part of this build
// yet: it reports that on standard error and exits with status 1.
"use strict";
process.stderr.write("The merge-review runner is not available in this build.\n");
process.exitCode = 1;
