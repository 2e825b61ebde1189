// The demo community's bug-report service, served the same on both API hosts from one table:
//
//   POST /api/launcher/bug-reports             a new draft: the report's JSON, gzip-compressed
//                                              (Content-Encoding: gzip) -> {"id", "url",
//                                              "files": [{"name", "size", "truncated"}],
//                                              "images": 0}
//   POST /api/launcher/bug-reports/{id}/files  more files for a draft (the same form) ->
//                                              {"id", "files"}
//   POST /api/reports/{id}/images              one screenshot, multipart: "image" (JPEG),
//                                              "source" and "takenAt" -> {"images": N}
//   GET  /bug-reports/{id} on the site host    the draft's page, where the player writes what
//                                              happened
//
// Every route wants the bearer token of a signed-in account (401 {"errorMessage"} otherwise) and
// a draft of that account (404 for any other id). A body that is not a report answers 400, a
// compressed report over 921,600 bytes 413. The refusals a real service may give (401, 404, 409
// with {"errorMessage"}, 413, 500) are scripted through the fault table, for example
//   {"host": "eu-api", "path": "/api/launcher/bug-reports", "method": "POST", "status": 409,
//    "body": "{\"errorMessage\": \"Вы уже отправили сообщение\"}"}
//
// What the service received is shown to tests, whole, through the control endpoint:
//
//   GET    /control/bug-reports   [{"id", "account", "url", "received": [...]}] in arrival order;
//                                 each received request, in its order:
//                                   {"path", "content_type", "content_encoding", "length" (the
//                                    bytes on the wire), "body" (the JSON, unpacked)}, or for an
//                                   image {"path", "content_type", "length", "parts": [{"name",
//                                    "filename", "content_type", "size", "text" (a text part) or
//                                    "base64" (a file part)}]}
//   DELETE /control/bug-reports   forgets every draft
#pragma once

#include <cstddef>

namespace pellomire::community {

class Community;

// The most a compressed report may weigh.
inline constexpr std::size_t kMaxReportBytes = 921'600;

// Needs the account service (register_accounts) to have run.
void register_bug_reports(Community& community);

}  // namespace pellomire::community
