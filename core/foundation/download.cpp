#include "core/foundation/download.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/settings.hpp"
#include "platform/files.hpp"

namespace pellomire::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kParallel = 16;

spdlog::logger& download_log() {
  return log::target("pellomire_core::download");
}

using Strand = asio::strand<asio::any_io_executor>;

// Runs `count` workers on the strand (each with its own cancellation signal when `signals` is
// given) and resumes the caller, itself on the strand, once all of them have returned.
template <class MakeWorker>
runtime::Task<void> run_workers(Strand strand, std::size_t count, MakeWorker make_worker,
                                std::vector<asio::cancellation_signal>* signals) {
  struct Join {
    std::size_t remaining = 0;
    std::exception_ptr error;
    runtime::detail::Callback resume;
  };
  auto join = std::make_shared<Join>();
  join->remaining = count;
  for (std::size_t i = 0; i < count; ++i) {
    auto done = [join](std::exception_ptr e) {
      if (e && !join->error) join->error = e;
      if (--join->remaining == 0 && join->resume) join->resume();
    };
    auto worker = make_worker(i);
    if (signals != nullptr) {
      asio::co_spawn(strand, std::move(worker),
                     asio::bind_cancellation_slot((*signals)[i].slot(),
                                                  asio::bind_executor(strand, std::move(done))));
    } else {
      asio::co_spawn(strand, std::move(worker), asio::bind_executor(strand, std::move(done)));
    }
  }
  auto wait = [join](auto handler) {
    auto ex = asio::get_associated_executor(handler, runtime::executor());
    join->resume = runtime::detail::Callback(
        [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
    if (join->remaining == 0) join->resume();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(wait),
                                                                        asio::use_awaitable);
  if (join->error) std::rethrow_exception(join->error);
}

// ---------------------------------------------------------------------------------------------
// Phase 1: what is already there

runtime::Task<bool> is_right(DownloadJob job) {
  if (job.sha1) {
    std::string expected = *job.sha1;
    bool same = co_await file_has_sha1(job.path, expected);
    co_return same;
  }
  auto check = [path = job.path, size = job.size] {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return false;
    if (size == 0) return true;
    auto len = fs::file_size(path, ec);
    return !ec && len == size;
  };
  bool right = co_await runtime::blocking(std::move(check));
  co_return right;
}

struct Checks {
  std::vector<DownloadJob> jobs;
  std::size_t next = 0;
  std::vector<DownloadJob> kept;  // in the order their checks finished
};

runtime::Task<void> check_worker(std::shared_ptr<Checks> checks) {
  while (checks->next < checks->jobs.size()) {
    DownloadJob job = checks->jobs[checks->next++];
    bool right = co_await is_right(job);
    if (!right) checks->kept.push_back(std::move(job));
  }
}

runtime::Task<std::vector<DownloadJob>> jobs_to_fetch(std::vector<DownloadJob> jobs,
                                                      Strand strand) {
  auto checks = std::make_shared<Checks>();
  checks->jobs = std::move(jobs);
  auto make = [checks](std::size_t) { return check_worker(checks); };
  std::size_t count = std::min(kParallel, checks->jobs.size());
  co_await run_workers(strand, count, make, nullptr);
  co_return std::move(checks->kept);
}

// One job per target; two that disagree on the digest cannot both be right.
Result<std::vector<DownloadJob>> one_job_per_target(std::vector<DownloadJob> jobs) {
  std::map<fs::path::string_type, std::size_t> seen;
  std::vector<DownloadJob> out;
  out.reserve(jobs.size());
  for (auto& job : jobs) {
    std::error_code ec;
    fs::path abs = fs::absolute(job.path, ec);
    auto key = (ec ? job.path : abs).lexically_normal().native();
    auto [it, inserted] = seen.emplace(key, out.size());
    if (!inserted) {
      const auto& first = out[it->second].sha1;
      bool same =
          first.has_value() == job.sha1.has_value() && (!first || digest_equal(*first, *job.sha1));
      if (!same) {
        return CoreError::other(
            fmt::format("файл {} указан для загрузки дважды с разными контрольными суммами",
                        path_text(job.path)));
      }
      continue;
    }
    out.push_back(std::move(job));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Phase 2: the downloads

struct Batch {
  std::vector<DownloadJob> jobs;
  std::shared_ptr<ProgressSink> sink;
  ProgressStage stage = ProgressStage::Metadata;
  std::uint64_t total = 0;
  // Added to from the network thread, chunk by chunk.
  std::atomic<std::uint64_t> received{0};
  // Set once a download has failed; the others stop and make no more reports.
  std::atomic<bool> failed{false};
  std::optional<CoreError> first_error;
  std::size_t next = 0;
  std::vector<asio::cancellation_signal> signals;

  void report(std::uint64_t done, std::optional<std::string> detail) {
    if (sink)
      sink->report(ProgressPayload{stage, done, total, ProgressUnit::Bytes, std::move(detail)});
  }
};

fs::path temp_path_for(const fs::path& target) {
  fs::path temp = target;
  temp += ".part";
  return temp;
}

// Writes and hashes the body chunk by chunk as it arrives. This runs on the network thread:
// a write of one chunk into the system's cache is quick, and doing it there spares a hand-over
// per chunk, which is what keeps sixteen parallel downloads at the speed of the connection.
class FileSink final : public http::BodySink {
 public:
  FileSink(Batch& batch, fs::path temp, const std::string& label)
      : batch_(batch), temp_(std::move(temp)), label_(label) {}

  bool on_head(const http::Head& head) override {
    head_ = head;
    if (head.status < 200 || head.status > 299) return false;
    if (auto ec = file_.open(temp_)) {
      io_error_ = CoreError::io(temp_, ec);
      return false;
    }
    opened_ = true;
    return true;
  }

  bool on_data(std::string_view chunk) override {
    digest_.update(chunk);
    if (auto ec = file_.write(chunk)) {
      io_error_ = CoreError::io(temp_, ec);
      return false;
    }
    bytes_ += chunk.size();
    std::uint64_t done = batch_.received.fetch_add(chunk.size()) + chunk.size();
    if (!batch_.failed.load()) batch_.report(done, label_);
    return true;
  }

  const std::optional<http::Head>& head() const { return head_; }
  std::optional<CoreError>& io_error() { return io_error_; }
  std::uint64_t bytes() const { return bytes_; }
  bool opened() const { return opened_; }
  platform::OutputFile& file() { return file_; }
  std::string digest_hex() { return digest_.finish_hex(); }

 private:
  Batch& batch_;
  fs::path temp_;
  const std::string& label_;
  std::optional<http::Head> head_;
  std::optional<CoreError> io_error_;
  platform::OutputFile file_;
  Digest digest_{Digest::Algorithm::Sha1};
  std::uint64_t bytes_ = 0;
  bool opened_ = false;
};

// Closes and removes a temporary file that will not become the target.
runtime::Task<void> discard(platform::OutputFile& file, fs::path temp) {
  auto work = [&file, temp] {
    file.close();
    std::error_code ec;
    fs::remove(temp, ec);
  };
  co_await runtime::blocking(std::move(work));
}

// A pause that ends early (false) when the batch is stopped.
runtime::Task<bool> pause(std::chrono::milliseconds d) {
  try {
    co_await runtime::sleep_for(d);
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

runtime::Task<Status> attempt_once(Batch& batch, const DownloadJob& job, const std::string& label,
                                   std::uint64_t& attempt_bytes) {
  fs::path parent = job.path.parent_path();
  if (!parent.empty()) {
    auto make_parent = [parent] {
      std::error_code ec;
      fs::create_directories(parent, ec);
      return ec;
    };
    std::error_code ec = co_await runtime::blocking(std::move(make_parent));
    if (ec) co_return CoreError::io(parent, ec);
  }
  if (batch.failed.load()) co_return CoreError::other("stopped");

  fs::path temp = temp_path_for(job.path);
  // A file of known size takes not a byte more: a longer answer is refused at its announced
  // length or at the first byte past the size, and retried like a wrong digest.
  http::Request req =
      http_get(job.url, job.size > 0 ? job.size : build_settings().download_max_bytes);
  FileSink sink(batch, temp, label);
  auto sent = co_await http::send(std::move(req), &sink);
  attempt_bytes = sink.bytes();

  // Every way out below that is not the rename drops the temporary file.
  std::optional<CoreError> failure;
  if (sink.io_error()) {
    failure = std::move(*sink.io_error());
  } else if (const auto& head = sink.head(); head && (head->status < 200 || head->status > 299)) {
    std::uint16_t status = head->status;
    if (auto refusal = refusal_for_status(status, job.url)) {
      failure = std::move(*refusal);
    } else if (status == 429) {
      std::uint64_t wait =
          http::retry_after_seconds(http::header_value(head->headers, "retry-after"));
      download_log().warn("the CDN asks us to wait {} s", wait);
      if (wait > 0 && !batch.failed.load()) co_await pause(std::chrono::seconds(wait));
      failure = CoreError::other(fmt::format("429 от {}", job.url));
    } else {
      failure = CoreError::http(job.url, http::status_error(status));
    }
  } else if (!sent.ok()) {
    failure = http::failure_error(job.url, sent.error());
  } else if (std::string actual = sink.digest_hex(); job.sha1 && !digest_equal(actual, *job.sha1)) {
    failure = CoreError::checksum_mismatch(job.path, *job.sha1, std::move(actual));
  }
  if (failure) {
    if (sink.opened()) co_await discard(sink.file(), temp);
    co_return std::move(*failure);
  }

  auto finish = [&file = sink.file(), temp, target = job.path]() -> Status {
    if (auto ec = file.close()) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return CoreError::io(temp, ec);
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return CoreError::io(target, ec);
    }
    return {};
  };
  Status placed = co_await runtime::blocking(std::move(finish));
  co_return placed;
}

runtime::Task<Status> download_one(Batch& batch, const DownloadJob& job) {
  std::string label = file_label(job.path);
  for (int attempt = 1;; ++attempt) {
    std::uint64_t attempt_bytes = 0;
    Status r = co_await attempt_once(batch, job, label, attempt_bytes);
    if (r.ok()) co_return r;
    batch.received.fetch_sub(attempt_bytes);
    if (batch.failed.load()) co_return r;  // stopped because another download failed
    ErrorKind kind = r.error().kind();
    bool again = attempt < http::kAttempts &&
                 (kind == ErrorKind::Http || kind == ErrorKind::ChecksumMismatch ||
                  kind == ErrorKind::Other);
    if (!again) {
      download_log().error("failed to download {}: {}", label, r.error());
      co_return r;
    }
    auto wait = http::retry_pause(attempt);
    download_log().warn("{} : attempt {} failed ({}), retrying in {}", label, attempt, r.error(),
                        http::format_pause(wait));
    // Checked and started in one turn of the strand, so a stop cannot slip in between.
    if (batch.failed.load()) co_return r;
    co_await pause(wait);
    if (batch.failed.load()) co_return r;
  }
}

runtime::Task<void> download_worker(std::shared_ptr<Batch> batch, std::size_t slot) {
  // A stopped download notices through `failed`; cancellation must not throw at it.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!batch->failed.load() && batch->next < batch->jobs.size()) {
    const DownloadJob& job = batch->jobs[batch->next++];
    Status r = co_await download_one(*batch, job);
    if (r.ok() || batch->failed.load()) continue;
    batch->first_error = std::move(r).error();
    batch->failed.store(true);
    for (std::size_t k = 0; k < batch->signals.size(); ++k) {
      if (k != slot) batch->signals[k].emit(asio::cancellation_type::terminal);
    }
  }
}

runtime::Task<Status> run_batch(std::vector<DownloadJob> jobs, std::shared_ptr<ProgressSink> sink,
                                ProgressStage stage, Strand strand) {
  auto unique = one_job_per_target(std::move(jobs));
  if (!unique.ok()) co_return std::move(unique).error();

  auto checked = jobs_to_fetch(std::move(unique).value(), strand);
  std::vector<DownloadJob> kept = co_await std::move(checked);

  auto batch = std::make_shared<Batch>();
  batch->sink = std::move(sink);
  batch->stage = stage;
  for (const auto& j : kept)
    batch->total += j.size;
  batch->jobs = std::move(kept);
  if (batch->jobs.empty()) {
    batch->report(0, std::nullopt);
    co_return Status{};
  }
  download_log().info("{}: {} files, {:.1f} MB", stage_label(stage), batch->jobs.size(),
                      static_cast<double>(batch->total) / 1048576.0);

  std::size_t count = std::min(kParallel, batch->jobs.size());
  batch->signals = std::vector<asio::cancellation_signal>(count);
  auto worker = [batch](std::size_t slot) { return download_worker(batch, slot); };
  co_await run_workers(strand, count, worker, &batch->signals);
  if (batch->first_error) co_return std::move(*batch->first_error);
  batch->report(batch->total, std::nullopt);
  co_return Status{};
}

}  // namespace

runtime::Task<Status> download_all(std::vector<DownloadJob> jobs,
                                   std::shared_ptr<ProgressSink> sink, ProgressStage stage) {
  // Every step of the batch runs on one strand: the bookkeeping needs no lock, and the
  // cancellation signals are emitted where their slots live.
  Strand strand = asio::make_strand(runtime::executor());
  auto batch = run_batch(std::move(jobs), std::move(sink), stage, strand);
  Status r = co_await asio::co_spawn(strand, std::move(batch), asio::use_awaitable);
  co_return r;
}

std::string file_label(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty()) return path_text(path);
  return path_text(name);
}

Result<std::optional<fs::path>> log_config_file(const std::optional<LoggingSide>& entry,
                                                const fs::path& data_root,
                                                std::vector<DownloadJob>& jobs) {
  if (!entry) return std::optional<fs::path>();
  const LoggingFile& file = entry->file;
  if (!is_plain_component(file.id)) {
    return CoreError::other(
        fmt::format("недопустимое имя файла настроек журнала игры «{}»", file.id));
  }
  fs::path path = data_root / "log_configs" / file.id;
  jobs.push_back(DownloadJob{file.url, path, file.sha1, file.size});
  return std::optional<fs::path>(path);
}

}  // namespace pellomire::core
