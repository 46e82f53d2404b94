/*
 * Decodes a request file into a Request from either an object or a six-element array, with both
 * forms filling the same local through shared handler kinds. Paths and parentPid are not judged
 * here: relative paths and 0 decode fine, and run() refuses them.
 */
#include "updates/helper/request.h"

#include <functional>
#include <vector>

#include "updates/json.h"

namespace updates::helper {

Result<Request> decode_request(std::string_view text) {
  Request request;
  json::RecordFrame record({
      {.name = "destination", .scalar = json::to_string(request.destination)},
      {.name = "candidate", .scalar = json::to_string(request.candidate)},
      {.name = "manifest", .scalar = json::to_string(request.manifest)},
      {.name = "currentVersion", .scalar = json::to_string(request.currentVersion)},
      {.name = "version", .scalar = json::to_string(request.version)},
      {.name = "parentPid", .scalar = json::to_u32(request.parentPid)},
  });
  // The array form: the same six values in declaration order.
  std::vector<std::function<bool(json::Scalar&&)>> elements = {
      json::to_string(request.destination),    json::to_string(request.candidate),
      json::to_string(request.manifest),       json::to_string(request.currentVersion),
      json::to_string(request.version),        json::to_u32(request.parentPid),
  };
  std::size_t next = 0;
  // A seventh value fails the bounds test before `elements` is indexed, and an array of five is
  // refused at its close because `next` is 5, not 6. The empty open handler refuses nested values.
  json::ArrayFrame array(
      [&](json::Scalar&& value) { return next < elements.size() && elements[next++](std::move(value)); }, {},
      [&] { return next == elements.size(); });
  json::TopFrame top([&](bool is_object) -> json::Frame* {
    if (is_object) return &record;
    return &array;
  });
  if (!json::decode(text, top)) return fail(Code::REQUEST_INVALID);
  return request;
}

}  // namespace updates::helper
