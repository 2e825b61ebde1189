// What an HTTP status means: the phrase the HTTP standard gives it, for the log; its meaning in
// Russian, for the player; and the errors made of a status that a caller does not accept. A
// status is read in many places that send nothing themselves (a server's answer shown in a
// text, a probe's verdict), so these words stand apart from the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pellomire::core::http {

// The reason phrase that the HTTP standard gives a status, or none.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// What a status means, in Russian, or none ("служба временно недоступна" for 503).
std::optional<std::string_view> russian_reason(std::uint16_t status);

// A status for a player to read: "503 (служба временно недоступна)", or "599".
std::string status_words(std::uint16_t status);

// The client's error for a final status that the caller does not accept, naming the code and
// what it means: "сервер ответил 404: файл не найден", with the library's words "HTTP status
// client error (404 Not Found)" kept for the log.
SourceError status_error(std::uint16_t status);

// The failure of an answer whose status the caller has no rule for (neither a success nor an
// error status), its status in words: "неожиданный ответ 302 (адрес временно перенесён) от
// {address}".
CoreError unexpected_answer(std::uint16_t status, std::string_view address);

}  // namespace pellomire::core::http
