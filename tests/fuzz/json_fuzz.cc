// The strict record decoder with nested records and arrays, the shape the description uses.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "updates/json.h"

namespace json = updates::json;

// Runs arbitrary text through a tree of frames and traps if the strict decoder accepts something
// the general parser refuses. The top frame passes an object to the record, whose fields fill
// local variables or open child frames for the string list, the item array and the inner record.
// Frames and targets are rebuilt on each call, so one input leaves nothing behind for the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string name;
  std::uint64_t count = 0;
  std::uint32_t small = 0;
  bool flag = false;
  std::optional<std::string> maybe;
  std::vector<std::string> list;
  std::size_t items = 0;

  std::string item_path;
  std::uint64_t item_size = 0;
  json::RecordFrame item({
      {.name = "path", .scalar = json::to_string(item_path)},
      {.name = "size", .required = false, .scalar = json::to_u64(item_size)},
  });
  json::ArrayFrame item_array({}, [&](bool is_object) -> json::Frame* {
    if (!is_object) return nullptr;
    // A single item frame serves every element, so it is reset before being handed out again;
    // otherwise the fields seen in one element could count for the next.
    item.reset();
    ++items;
    return &item;
  });
  json::ArrayFrame string_array([&](json::Scalar&& s) {
    // Returning false refuses the element, so a number or a boolean in the list is not taken as
    // text.
    if (s.kind != json::Scalar::Kind::STRING) return false;
    list.push_back(std::move(s.text));
    return true;
  }, {});
  std::string inner_text;
  json::RecordFrame inner({{.name = "text", .scalar = json::to_string(inner_text)}});

  json::RecordFrame record({
      {.name = "name", .scalar = json::to_string(name)},
      {.name = "count", .required = false, .scalar = json::to_u64(count)},
      {.name = "small", .required = false, .scalar = json::to_u32(small)},
      {.name = "flag", .required = false, .scalar = json::to_bool(flag)},
      {.name = "maybe", .required = false, .scalar = json::to_optional_string(maybe)},
      {.name = "list", .required = false, .open = [&](bool o) -> json::Frame* { return o ? nullptr : &string_array; }},
      {.name = "items", .required = false, .open = [&](bool o) -> json::Frame* { return o ? nullptr : &item_array; }},
      {.name = "inner", .required = false, .open = [&](bool o) -> json::Frame* { return o ? &inner : nullptr; }},
  });
  json::TopFrame top([&](bool is_object) -> json::Frame* { return is_object ? &record : nullptr; });
  const bool accepted = json::decode(text, top);
  // A strict accept is always also a loose accept.
  if (accepted && !json::parse_value(text)) __builtin_trap();
  return 0;
}
