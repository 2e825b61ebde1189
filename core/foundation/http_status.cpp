/*
 * Turns HTTP status numbers into words: English ones for the library's side of an error and
 * Russian ones for the player. Two independent tables sit at the bottom, and the functions below
 * them build a short phrase, a two-sided SourceError or a finished CoreError from what the tables
 * give. A number without an entry is no failure, since each builder falls back to text that still
 * carries the number. Nothing here keeps state or touches the network, so the functions may be
 * called in any order and from any thread.
 */
#include "core/foundation/http_status.hpp"

#include <fmt/format.h>

namespace pellomire::core::http {

// The views point at string literals, so they stay valid for the whole run and the caller has
// nothing to keep alive. The phrase depends on the number alone, which gives a status words even
// where the server sent no reason, as over HTTP/2.
std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Numbers without an entry, such as 306, 509 or 599, give none and not an empty string, so
    // status_error can put its own placeholder in.
    default:
      return std::nullopt;
  }
}

// Covers fewer numbers than reason_phrase: of those below 300 only 200 and 204 have words here,
// while from 300 up both tables hold the same numbers. A status added to one table is not picked
// up by the other. The phrases start in lower case and end without a full stop because they are
// set inside longer sentences, after a colon or in brackets.
std::optional<std::string_view> russian_reason(std::uint16_t status) {
  switch (status) {
    case 200:
      return "успешно";
    case 204:
      return "пустой ответ";
    case 300:
      return "несколько вариантов";
    case 301:
      return "адрес перенесён навсегда";
    case 302:
      return "адрес временно перенесён";
    case 303:
      return "ответ по другому адресу";
    case 304:
      return "не изменилось";
    case 305:
      return "нужен прокси-сервер";
    case 307:
      return "временное перенаправление";
    case 308:
      return "постоянное перенаправление";
    case 400:
      return "неверный запрос";
    case 401:
      return "нужен вход в аккаунт";
    case 402:
      return "нужна оплата";
    case 403:
      return "доступ запрещён";
    case 404:
      return "файл не найден";
    case 405:
      return "метод запроса не разрешён";
    case 406:
      return "нет ответа в нужном виде";
    case 407:
      return "нужен вход на прокси-сервере";
    case 408:
      return "сервер не дождался запроса";
    case 409:
      return "конфликт запроса";
    case 410:
      return "файл удалён с сервера";
    case 411:
      return "нужна длина запроса";
    case 412:
      return "условие запроса не выполнено";
    case 413:
      return "запрос слишком велик";
    case 414:
      return "адрес слишком длинный";
    case 415:
      return "вид данных не поддерживается";
    case 416:
      return "запрошенной части файла нет";
    case 417:
      return "ожидание запроса не выполнено";
    case 418:
      return "сервер — чайник";
    case 421:
      return "запрос попал не на тот сервер";
    case 422:
      return "запрос не удалось обработать";
    case 423:
      return "ресурс заблокирован";
    case 424:
      return "не выполнен связанный запрос";
    case 425:
      return "запрос пришёл слишком рано";
    case 426:
      return "нужен другой протокол";
    case 428:
      return "нужен условный запрос";
    case 429:
      return "слишком много запросов";
    case 431:
      return "заголовки запроса слишком велики";
    case 451:
      return "недоступно по требованию закона";
    case 500:
      return "внутренняя ошибка сервера";
    case 501:
      return "сервер этого не умеет";
    case 502:
      return "ошибка шлюза";
    case 503:
      return "служба временно недоступна";
    case 504:
      return "шлюз не дождался ответа";
    case 505:
      return "версия HTTP не поддерживается";
    case 506:
      return "ошибка настройки сервера";
    case 507:
      return "на сервере не хватает места";
    case 508:
      return "сервер зациклился";
    case 510:
      return "нужны расширения запроса";
    case 511:
      return "нужен вход в сеть";
    default:
      return std::nullopt;
  }
}

// 404 gives "404 (файл не найден)", while 206, which has no Russian words, gives just "206" with
// no empty brackets after it.
std::string status_words(std::uint16_t status) {
  if (auto ru = russian_reason(status)) return fmt::format("{} ({})", status, *ru);
  return std::to_string(status);
}

// Makes both texts from the one number. 404 becomes "HTTP status client error (404 Not Found)" for
// the library and "сервер ответил 404: файл не найден" for the player; 599 becomes "HTTP status
// server error (599 <unknown status code>)" and "сервер ответил 599".
SourceError status_error(std::uint16_t status) {
  // Stays "code" for 2xx and for numbers outside 100-599, so 206 reads "HTTP status code (206
  // Partial Content)". The ranges below do not overlap, so at most one of them replaces it and
  // their order does not matter.
  std::string_view kind = "code";
  if (status >= 100 && status < 200) kind = "informational";
  if (status >= 300 && status < 400) kind = "redirection";
  if (status >= 400 && status < 500) kind = "client error";
  if (status >= 500 && status < 600) kind = "server error";
  auto reason = reason_phrase(status);
  SourceError library = SourceError::plain(fmt::format("HTTP status {} ({} {})", kind, status,
                                                       reason.value_or("<unknown status code>")));
  // Looked up apart from the English phrase, as one may exist without the other: 206 has an
  // English phrase but no Russian one. Without words the colon is left out too.
  auto ru = russian_reason(status);
  std::string text = ru ? fmt::format("сервер ответил {}: {}", status, *ru)
                        : fmt::format("сервер ответил {}", status);
  // The Russian text is what the player reads, and the English error goes along with it so that
  // the library's wording is not lost.
  return SourceError::russian(std::move(text), library);
}

// Unlike status_error, this carries no English text: the status and the address are all in the one
// Russian sentence, as in "неожиданный ответ 404 (файл не найден) от ...". The address is put in
// exactly as given, so the caller decides how much of it is shown.
CoreError unexpected_answer(std::uint16_t status, std::string_view address) {
  return CoreError::other(fmt::format("неожиданный ответ {} от {}", status_words(status), address));
}

}  // namespace pellomire::core::http
