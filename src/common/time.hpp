#pragma once
// Time on the runtime's monotonic timeline: protocol objects take a `common::Instant` (see
// instant.hpp) as an argument; only runtimes read the clock (platform/clock.hpp).

#include "common/instant.hpp"
