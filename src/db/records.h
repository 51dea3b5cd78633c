// The store's record types, gathered from their table families.
#pragma once

#include "db/ledger_records.h"
#include "db/settings_records.h"
#include "db/node_records.h"
#include "db/workspace_records.h"
