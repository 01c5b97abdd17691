// Precompiled once per build for the test programs that link the test support without
// widgets: the lean set and the App headers most of them reach (the log, errors, the
// database, the providers, the messenger).
#pragma once

#include "lean.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/state/app_providers.h"
#include "engine/messenger.h"
