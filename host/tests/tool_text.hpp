#pragma once

// The text a reader of a tool's answer sees: a text written escaped for its JSON string (see
// `ToolText`) read back as that string.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "host/tools/tool_error.hpp"

namespace host {

inline std::string plain_text(const ToolText& t) {
  if (!t.escaped) return t.text;
  auto held = common::json::Document::parse("\"" + t.text + "\"");
  std::string_view plain;
  EXPECT_TRUE(held && held->root().get_string().get(plain) == simdjson::SUCCESS)
      << "not the inside of a JSON string: " << t.text.substr(0, 80);
  return held ? std::string(plain) : std::string();
}

}  // namespace host
