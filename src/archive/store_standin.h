// Forwarding header kept for includes that predate the archive store.
#pragma once

#include "archive/store.h"
