// All git workspace records: diffs and conflict resolutions, and the workspace's answers.
#pragma once

#include "git/diff_types.h"
#include "git/workspace_types.h"
