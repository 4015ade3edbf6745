// The headers that nearly every test source parses, precompiled once per test executable.
// Marked as a system header so that warnings inside the standard library and GoogleTest stay as
// quiet as they are when these headers are included the ordinary way.
#pragma once
#pragma GCC system_header

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
