// TestPrecompiled.h and the JSON library, for test executables that read JSON.
#pragma once
#pragma GCC system_header

#include "TestPrecompiled.h"

#include <nlohmann/json.hpp>
