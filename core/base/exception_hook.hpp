#pragma once
// The process-wide hook through which request handlers report an exception
// (as an analytics event). Safe from any thread.
#include <functional>

#include <nlohmann/json.hpp>

void set_exception_hook(std::function<void(nlohmann::json const&)> hook);
void report_exception_to_hook(nlohmann::json const& body);
