#include "core/foundation/download.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/http_status.hpp"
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

// ---------------------------------------------------------------------------------------------
// What is already there: one listing per folder

// The names in one folder, or that the folder is not there.
struct Listing {
  bool exists = false;
  // Names as the system spells them (wide on Windows), never as UTF-8 text.
  std::unordered_set<fs::path::string_type> names;
};

class Survey {
 public:
  // Whether a file of this name stands in the folder. Folders are listed once each; a folder
  // whose parent is listed without it is missing without a look of its own, so a cold tree
  // costs a listing of its first folder that exists.
  bool present(const fs::path& folder, const fs::path::string_type& name) {
    const Listing& l = listing(folder.empty() ? fs::path(".") : folder);
    return l.exists && l.names.contains(name);
  }

 private:
  const Listing& listing(const fs::path& folder) {
    const fs::path::string_type key = folder.native();
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    // An ancestor already listed may tell without a look.
    fs::path child = folder;
    for (fs::path up = folder.parent_path(); !up.empty() && up != child;
         child = up, up = up.parent_path()) {
      auto it = memo_.find(up.native());
      if (it == memo_.end()) continue;
      if (!it->second.exists || !it->second.names.contains(child.filename().native())) {
        return memo_[key] = Listing{};
      }
      break;
    }
    Listing l = read(folder);
    if (!l.exists) {
      // Its parent is listed in turn, so the siblings below it need no look either.
      fs::path parent = folder.parent_path();
      if (!parent.empty() && parent != folder) listing(parent);
    }
    return memo_[key] = std::move(l);
  }

  static Listing read(const fs::path& folder) {
    Listing l;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return l;
    l.exists = true;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      l.names.insert(it->path().filename().native());
    }
    return l;
  }

  std::unordered_map<fs::path::string_type, Listing> memo_;
};

// What the blocking look at one group finds.
struct Found {
  std::vector<std::size_t> missing;  // no file there: to fetch
  std::vector<std::size_t> to_hash;  // a file there, judged by its digest
  std::vector<std::size_t> wrong;    // a file there of the wrong size
  std::vector<fs::path> folders;     // parents made or found, taken without a look again
  std::optional<platform::FreeSpace> room;
  fs::path room_folder;
};

// The folder nearest to every target that exists, where the room is asked for.
fs::path common_folder(const std::vector<DownloadJob>& jobs) {
  fs::path common;
  for (const auto& job : jobs) {
    fs::path parent = job.path.parent_path();
    if (common.empty()) {
      common = parent;
      continue;
    }
    fs::path shared;
    auto a = common.begin(), b = parent.begin();
    for (; a != common.end() && b != parent.end() && *a == *b; ++a, ++b)
      shared /= *a;
    common = shared;
  }
  return common;
}

Found look(const std::vector<DownloadJob>& jobs) {
  Found f;
  Survey survey;
  std::unordered_set<fs::path::string_type> known;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const DownloadJob& job = jobs[i];
    fs::path parent = job.path.parent_path();
    bool present = survey.present(parent, job.path.filename().native());
    if (!present) {
      f.missing.push_back(i);
    } else if (job.sha1) {
      f.to_hash.push_back(i);
    } else {
      // Only files that are there cost a call of their own.
      std::error_code ec;
      auto st = fs::status(job.path, ec);
      bool right = !ec && fs::exists(st);
      if (right && job.size != 0) {
        auto len = fs::file_size(job.path, ec);
        right = !ec && len == job.size;
      }
      if (right) continue;
      f.wrong.push_back(i);
    }
    if (parent.empty() || !known.insert(parent.native()).second) continue;
    // Made here once for the whole group; a folder that cannot be made is left to the download,
    // which fails with its error.
    std::error_code ec;
    if (!present) fs::create_directories(parent, ec);
    if (!ec) f.folders.push_back(parent);
  }
  if (!f.missing.empty() || !f.wrong.empty() || !f.to_hash.empty()) {
    fs::path folder = common_folder(jobs);
    while (!folder.empty()) {
      std::error_code ec;
      if (fs::is_directory(folder, ec)) break;
      fs::path up = folder.parent_path();
      if (up == folder) break;
      folder = up;
    }
    platform::FreeSpace room;
    if (!folder.empty() && !platform::free_space(folder, room)) {
      f.room = room;
      f.room_folder = folder;
    }
  }
  return f;
}

fs::path temp_path_for(const fs::path& target) {
  fs::path temp = target;
  temp += ".part";
  return temp;
}

// Bytes of bodies on their way to their files: kept to be used again, so that a body copied
// into one is not copied into fresh memory, page by page.
class BodyBuffers {
 public:
  std::string take() {
    std::lock_guard lock(m_);
    if (free_.empty()) return {};
    std::string b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give_back(std::string b) {
    if (b.capacity() > 4 * kHandOver) return;
    b.clear();
    std::lock_guard lock(m_);
    // Two for each download at once.
    if (free_.size() < 2 * kParallel) free_.push_back(std::move(b));
  }

  // What a body gathers before it goes to its file while the rest arrives.
  static constexpr std::size_t kHandOver = std::size_t{256} << 10;

 private:
  std::mutex m_;
  std::vector<std::string> free_;
};

}  // namespace

struct DownloadQueue::State : std::enable_shared_from_this<DownloadQueue::State> {
  explicit State(Strand s) : strand(std::move(s)) {}

  // A file that arrived whole and right, to be put in place.
  struct Placing {
    platform::OutputFile file;
    fs::path temp;
    fs::path target;
    std::string label;
  };

  Strand strand;
  std::shared_ptr<ProgressSink> sink;
  ProgressStage stage = ProgressStage::Metadata;
  // Read by the network thread in every report.
  std::atomic<std::uint64_t> total{0};
  // Added to from the network thread, chunk by chunk.
  std::atomic<std::uint64_t> received{0};
  // Set once a download has failed (or the caller cancels); the others stop and make no more
  // reports.
  std::atomic<bool> failed{false};

  // The rest belongs to the strand.
  std::uint64_t reserved = 0;
  std::map<fs::path::string_type, std::optional<std::string>> seen;
  std::deque<DownloadJob> ready;
  std::size_t looking = 0;  // groups being looked at
  std::array<asio::cancellation_signal, kParallel> signals;
  std::array<bool, kParallel> busy{};
  std::size_t running = 0;
  std::unordered_set<fs::path::string_type> folders;  // parents known to exist
  std::vector<Placing> to_place;
  bool placing = false;
  // The sizes of every file kept to fetch so far.
  std::uint64_t outstanding = 0;
  bool closed = false;
  std::optional<CoreError> first_error;
  runtime::detail::Callback idle;
  // Shared by the downloads' writers, from any thread.
  std::shared_ptr<BodyBuffers> buffers = std::make_shared<BodyBuffers>();

  void report(std::uint64_t done, std::optional<std::string> detail) {
    if (sink) {
      sink->report(
          ProgressPayload{stage, done, total.load(), ProgressUnit::Bytes, std::move(detail)});
    }
  }

  void fail(CoreError e, std::optional<std::size_t> from_slot) {
    if (failed.load()) return;
    first_error = std::move(e);
    stop(from_slot);
  }

  void stop(std::optional<std::size_t> from_slot) {
    failed.store(true);
    ready.clear();
    for (std::size_t k = 0; k < kParallel; ++k) {
      if (busy[k] && k != from_slot) signals[k].emit(asio::cancellation_type::terminal);
    }
  }

  void check_idle() {
    if (!closed || looking > 0 || running > 0 || placing) return;
    if (!failed.load() && !ready.empty()) return;
    if (idle) idle();
  }

  void add(std::vector<DownloadJob> jobs, std::uint64_t release);
  runtime::Task<void> look_at(std::vector<DownloadJob> jobs, std::uint64_t release);
  void start_workers();
  void place(Placing p);
};

namespace {

using State = DownloadQueue::State;
using Placing = State::Placing;

// Puts a body into its temporary file and its digest on the blocking pool: the network thread,
// which every download shares, only copies each chunk as it arrives and hands the bytes over a
// few hundred KiB at a time (a small file in one go when it has arrived), so hashing and
// writing run beside it, for several files at once. The file is made with its first bytes, or
// at the end when there are none.
class BodyWriter : public std::enable_shared_from_this<BodyWriter> {
 public:
  BodyWriter(fs::path temp, std::shared_ptr<BodyBuffers> buffers)
      : temp_(std::move(temp)), buffers_(std::move(buffers)) {}
  ~BodyWriter() { buffers_->give_back(std::move(waiting_)); }

  // On the network thread. False once a write has failed: the rest would be lost anyway.
  bool append(std::string_view chunk) {
    std::unique_lock lock(m_);
    if (failed_) return false;
    if (waiting_.capacity() == 0) waiting_ = buffers_->take();
    waiting_.append(chunk);
    if (waiting_.size() < BodyBuffers::kHandOver) return true;
    if (!writing_) {
      writing_ = true;
      asio::post(runtime::blocking_pool(), [self = shared_from_this()] { self->write_waiting(); });
    } else if (waiting_.size() > 16 * BodyBuffers::kHandOver) {
      // The disk is slower than the network: the download waits for it.
      written_.wait(lock, [this] { return !writing_ || failed_; });
    }
    return true;
  }

  // Blocking: writes what is left once the writes under way are done, and closes nothing. The
  // first failure, if any.
  std::optional<CoreError> finish() {
    {
      std::unique_lock lock(m_);
      written_.wait(lock, [this] { return !writing_; });
      writing_ = true;
    }
    write_waiting();
    std::lock_guard lock(m_);
    return error_;
  }

  std::string digest_hex() { return digest_.finish_hex(); }
  platform::OutputFile& file() { return file_; }

 private:
  // One at a time: whoever set `writing_`.
  void write_waiting() {
    std::string bytes = buffers_->take();
    for (;;) {
      {
        std::lock_guard lock(m_);
        bytes.clear();
        std::swap(bytes, waiting_);
        if (bytes.empty() && opened_) {
          writing_ = false;
          written_.notify_all();
          break;
        }
      }
      std::optional<CoreError> failure;
      if (!opened_) {
        opened_ = true;
        if (auto ec = file_.open(temp_)) failure = CoreError::io(temp_, ec);
      }
      if (!failure && !bytes.empty()) {
        digest_.update(bytes);
        if (auto ec = file_.write(bytes)) failure = CoreError::io(temp_, ec);
      }
      if (failure) {
        std::lock_guard lock(m_);
        failed_ = true;
        error_ = std::move(failure);
        waiting_.clear();
        writing_ = false;
        written_.notify_all();
        break;
      }
    }
    buffers_->give_back(std::move(bytes));
  }

  const fs::path temp_;
  const std::shared_ptr<BodyBuffers> buffers_;
  // Belong to whoever is writing.
  platform::OutputFile file_;
  Digest digest_{Digest::Algorithm::Sha1};
  bool opened_ = false;

  std::mutex m_;
  std::condition_variable written_;
  std::string waiting_;
  bool writing_ = false;
  bool failed_ = false;
  std::optional<CoreError> error_;
};

// Takes the body as it arrives on the network thread into its writer.
class FileSink final : public http::BodySink {
 public:
  FileSink(State& batch, std::shared_ptr<BodyWriter> writer, const std::string& label)
      : batch_(batch), writer_(std::move(writer)), label_(label) {}

  bool on_head(const http::Head& head) override {
    head_ = head;
    return head.status >= 200 && head.status <= 299;
  }

  bool on_data(std::string_view chunk) override {
    if (!writer_->append(chunk)) return false;
    bytes_ += chunk.size();
    std::uint64_t done = batch_.received.fetch_add(chunk.size()) + chunk.size();
    if (!batch_.failed.load()) batch_.report(done, label_);
    return true;
  }

  const std::optional<http::Head>& head() const { return head_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  State& batch_;
  std::shared_ptr<BodyWriter> writer_;
  const std::string& label_;
  std::optional<http::Head> head_;
  std::uint64_t bytes_ = 0;
};

// Closes and removes a temporary file that will not become the target, once nothing writes to
// it any longer.
runtime::Task<void> discard(std::shared_ptr<BodyWriter> writer, fs::path temp) {
  auto work = [writer = std::move(writer), temp] {
    (void)writer->finish();
    writer->file().close();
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

// What went wrong with a download whose body, if any, is written: its status, the transfer, or
// its digest; nothing when it is whole and right.
runtime::Task<std::optional<CoreError>> judge(State& batch, const DownloadJob& job,
                                              const FileSink& sink,
                                              const Result<http::Response, http::Failure>& sent,
                                              BodyWriter& writer) {
  if (const auto& head = sink.head(); head && (head->status < 200 || head->status > 299)) {
    std::uint16_t status = head->status;
    if (auto refusal = refusal_for_status(status, job.url)) {
      co_return std::move(*refusal);
    } else if (status == 429) {
      std::uint64_t wait =
          http::retry_after_seconds(http::header_value(head->headers, "retry-after"));
      download_log().warn("the CDN asks us to wait {} s", wait);
      if (wait > 0 && !batch.failed.load()) co_await pause(std::chrono::seconds(wait));
      co_return CoreError::other(fmt::format("429 от {}", job.url));
    } else {
      co_return CoreError::http(job.url, http::status_error(status));
    }
  } else if (!sent.ok()) {
    co_return http::failure_error(job.url, sent.error());
  } else if (std::string actual = writer.digest_hex();
             job.sha1 && !digest_equal(actual, *job.sha1)) {
    co_return CoreError::checksum_mismatch(job.path, *job.sha1, std::move(actual));
  }
  co_return std::nullopt;
}

runtime::Task<Status> attempt_once(State& batch, const DownloadJob& job, const std::string& label,
                                   std::uint64_t& attempt_bytes) {
  fs::path parent = job.path.parent_path();
  if (!parent.empty() && !batch.folders.contains(parent.native())) {
    auto make_parent = [parent] {
      std::error_code ec;
      fs::create_directories(parent, ec);
      return ec;
    };
    std::error_code ec = co_await runtime::blocking(std::move(make_parent));
    if (ec) co_return CoreError::io(parent, ec);
    batch.folders.insert(parent.native());
  }
  if (batch.failed.load()) co_return CoreError::other("stopped");

  fs::path temp = temp_path_for(job.path);
  // A file of known size takes not a byte more: a longer answer is refused at its announced
  // length or at the first byte past the size, and retried like a wrong digest.
  http::Request req =
      http_get(job.url, job.size > 0 ? job.size : build_settings().download_max_bytes);
  auto writer = std::make_shared<BodyWriter>(temp, batch.buffers);
  FileSink sink(batch, writer, label);
  auto sent = co_await http::send(std::move(req), &sink);
  attempt_bytes = sink.bytes();

  // Every way out below that is not the rename drops the temporary file.
  std::optional<CoreError> failure;
  const bool answered = sink.head() && sink.head()->status >= 200 && sink.head()->status <= 299;
  if (answered) {
    // The rest of the body goes in, and its digest is worked out.
    auto finish = [writer] { return writer->finish(); };
    failure = co_await runtime::blocking(std::move(finish));
  }
  // A write that failed comes first, whatever became of the download.
  if (!failure) failure = co_await judge(batch, job, sink, sent, *writer);
  if (failure) {
    // Only an answer that was taken in made the file.
    if (answered) co_await discard(std::move(writer), temp);
    co_return std::move(*failure);
  }

  // The file is whole and right: it is put in place beside the next download, with the others
  // that arrive meanwhile in one hand-over.
  batch.place(Placing{std::move(writer->file()), std::move(temp), job.path, label});
  co_return Status{};
}

runtime::Task<Status> download_one(State& batch, const DownloadJob& job) {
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

runtime::Task<void> download_worker(std::shared_ptr<State> batch, std::size_t slot) {
  // A stopped download notices through `failed`; cancellation must not throw at it.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!batch->failed.load() && !batch->ready.empty()) {
    DownloadJob job = std::move(batch->ready.front());
    batch->ready.pop_front();
    Status r = co_await download_one(*batch, job);
    if (r.ok() || batch->failed.load()) continue;
    batch->fail(std::move(r).error(), slot);
  }
}

// Closes and renames a group of arrived files on the blocking pool; the failures, by index.
std::vector<std::pair<std::size_t, CoreError>> place_all(std::vector<Placing>& files) {
  std::vector<std::pair<std::size_t, CoreError>> failed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Placing& p = files[i];
    if (auto ec = p.file.close()) {
      std::error_code ignored;
      fs::remove(p.temp, ignored);
      failed.emplace_back(i, CoreError::io(p.temp, ec));
      continue;
    }
    std::error_code ec;
    fs::rename(p.temp, p.target, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(p.temp, ignored);
      failed.emplace_back(i, CoreError::io(p.target, ec));
    }
  }
  return failed;
}

runtime::Task<void> placer(std::shared_ptr<State> batch) {
  while (!batch->to_place.empty()) {
    auto files = std::make_shared<std::vector<Placing>>(std::move(batch->to_place));
    batch->to_place.clear();
    // Named, not a temporary of the co_await: the compiler would destroy such a lambda twice.
    auto work = [files] { return place_all(*files); };
    auto failures = co_await runtime::blocking(std::move(work));
    for (auto& [i, error] : failures) {
      download_log().error("failed to download {}: {}", (*files)[i].label, error);
      batch->fail(std::move(error), std::nullopt);
    }
  }
  batch->placing = false;
  batch->check_idle();
}

Status room_for(std::uint64_t needed, const platform::FreeSpace& room, const fs::path& folder,
                std::string_view purpose = {}) {
  if (needed <= room.available) return {};
  std::string what = purpose.empty() ? std::string() : fmt::format(" {}", purpose);
  return CoreError::other(
      fmt::format("на диске не хватает места{}: нужно {}, свободно {} (папка {})", what,
                  byte_size_text(needed), byte_size_text(room.available), path_text(folder)));
}

}  // namespace

void DownloadQueue::State::place(Placing p) {
  to_place.push_back(std::move(p));
  if (placing) return;
  placing = true;
  asio::co_spawn(strand, placer(shared_from_this()), asio::detached);
}

void DownloadQueue::State::start_workers() {
  // Every running worker is busy with a job of its own: each job waiting gets a worker of its
  // own, as far as the slots go.
  std::size_t wanted = std::min(kParallel - running, ready.size());
  for (std::size_t k = 0; k < kParallel && wanted > 0 && !failed.load(); ++k) {
    if (busy[k]) continue;
    --wanted;
    busy[k] = true;
    ++running;
    auto self = shared_from_this();
    auto done = [self, k](std::exception_ptr e) {
      self->busy[k] = false;
      --self->running;
      if (e && !self->failed.load())
        self->fail(CoreError::other(std::string(runtime::kUnexpectedFailure)), k);
      // Jobs that came while this one was ending.
      self->start_workers();
      self->check_idle();
    };
    asio::co_spawn(strand, download_worker(self, k),
                   asio::bind_cancellation_slot(signals[k].slot(),
                                                asio::bind_executor(strand, std::move(done))));
  }
}

void DownloadQueue::State::add(std::vector<DownloadJob> jobs, std::uint64_t release) {
  if (failed.load()) return;
  // One job per target; two that disagree on the digest cannot both be right.
  std::vector<DownloadJob> unique;
  unique.reserve(jobs.size());
  const std::uint64_t bound = build_settings().unsigned_file_max_bytes;
  for (auto& job : jobs) {
    if (!job.size_signed && job.size > bound) {
      return fail(
          CoreError::other(fmt::format(
              "для файла {} документ без подписи указывает размер {}, а больше {} "
              "лаунчер не загружает ({})",
              path_text(job.path), byte_size_text(job.size), byte_size_text(bound), job.url)),
          std::nullopt);
    }
    std::error_code ec;
    fs::path abs = fs::absolute(job.path, ec);
    auto key = (ec ? job.path : abs).lexically_normal().native();
    auto [it, inserted] = seen.emplace(key, job.sha1);
    if (!inserted) {
      const auto& first = it->second;
      bool same =
          first.has_value() == job.sha1.has_value() && (!first || digest_equal(*first, *job.sha1));
      if (!same) {
        return fail(CoreError::other(fmt::format(
                        "файл {} указан для загрузки дважды с разными контрольными суммами",
                        path_text(job.path))),
                    std::nullopt);
      }
      continue;
    }
    unique.push_back(std::move(job));
  }
  ++looking;
  asio::co_spawn(strand, look_at(std::move(unique), release),
                 [self = shared_from_this()](std::exception_ptr e) {
                   --self->looking;
                   if (e && !self->failed.load())
                     self->fail(CoreError::other(std::string(runtime::kUnexpectedFailure)),
                                std::nullopt);
                   self->check_idle();
                 });
}

runtime::Task<void> DownloadQueue::State::look_at(std::vector<DownloadJob> jobs,
                                                  std::uint64_t release) {
  auto shared = std::make_shared<std::vector<DownloadJob>>(std::move(jobs));
  auto work = [shared] { return look(*shared); };
  Found found = co_await runtime::blocking(std::move(work));
  std::vector<DownloadJob>& group = *shared;
  for (auto& folder : found.folders)
    folders.insert(folder.native());

  std::vector<std::size_t> kept = std::move(found.missing);
  kept.insert(kept.end(), found.wrong.begin(), found.wrong.end());
  if (!found.to_hash.empty()) {
    std::vector<fs::path> paths;
    paths.reserve(found.to_hash.size());
    for (std::size_t i : found.to_hash)
      paths.push_back(group[i].path);
    auto hashing = sha1_files(std::move(paths));
    auto digests = co_await std::move(hashing);
    for (std::size_t n = 0; n < found.to_hash.size(); ++n) {
      std::size_t i = found.to_hash[n];
      if (!digests[n].ok() || !digest_equal(*digests[n], *group[i].sha1)) kept.push_back(i);
    }
  }
  const std::uint64_t released = std::min(reserved, release);
  reserved -= released;
  std::uint64_t bytes = 0;
  for (std::size_t i : kept)
    bytes += group[i].size;
  total.fetch_add(bytes);
  total.fetch_sub(released);
  if (failed.load() || kept.empty()) co_return;

  // The room these files need beside what is still to come of the earlier ones.
  if (found.room) {
    // What arrived already takes its room on the disk, and so is no longer free.
    std::uint64_t needed = bytes + outstanding - std::min(outstanding, received.load());
    Status room = room_for(needed, *found.room, found.room_folder);
    if (!room.ok()) {
      download_log().error("{}", room.error());
      co_return fail(std::move(room).error(), std::nullopt);
    }
  }
  outstanding += bytes;
  download_log().info("{}: {} files, {:.1f} MB", stage_label(stage), kept.size(),
                      static_cast<double>(bytes) / 1048576.0);
  for (std::size_t i : kept)
    ready.push_back(std::move(group[i]));
  start_workers();
}

DownloadQueue::DownloadQueue(std::shared_ptr<ProgressSink> sink, ProgressStage stage)
    // Every step of the queue runs on one strand: the bookkeeping needs no lock, and the
    // cancellation signals are emitted where their slots live.
    : state_(std::make_shared<State>(asio::make_strand(runtime::executor()))) {
  state_->sink = std::move(sink);
  state_->stage = stage;
}

DownloadQueue::~DownloadQueue() = default;

void DownloadQueue::reserve(std::uint64_t bytes) {
  asio::post(state_->strand, [s = state_, bytes] {
    s->reserved += bytes;
    s->total.fetch_add(bytes);
  });
}

void DownloadQueue::add(std::vector<DownloadJob> jobs, std::uint64_t reserved) {
  asio::post(state_->strand, [s = state_, jobs = std::move(jobs), reserved]() mutable {
    s->add(std::move(jobs), reserved);
  });
}

namespace {

runtime::Task<void> until_idle(std::shared_ptr<State> s) {
  auto wait = [s](auto handler) {
    auto ex = asio::get_associated_executor(handler, runtime::executor());
    asio::post(s->strand, [s, h = std::move(handler), ex]() mutable {
      s->closed = true;
      s->idle = runtime::detail::Callback(
          [h = std::move(h), ex]() mutable { asio::post(ex, std::move(h)); });
      s->check_idle();
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(wait),
                                                                        asio::use_awaitable);
}

}  // namespace

runtime::Task<Status> DownloadQueue::finish() {
  co_await until_idle(state_);
  // The strand is done with the state: nothing runs on it any more.
  if (state_->first_error) co_return std::move(*state_->first_error);
  state_->report(state_->total.load(), std::nullopt);
  co_return Status{};
}

runtime::Task<void> DownloadQueue::cancel() {
  asio::post(state_->strand, [s = state_] { s->stop(std::nullopt); });
  co_await until_idle(state_);
}

runtime::Task<Status> download_all(std::vector<DownloadJob> jobs,
                                   std::shared_ptr<ProgressSink> sink, ProgressStage stage) {
  DownloadQueue queue(std::move(sink), stage);
  queue.add(std::move(jobs));
  Status r = co_await queue.finish();
  co_return r;
}

Status require_room(std::uint64_t needed, const fs::path& folder, std::string_view purpose) {
  platform::FreeSpace room;
  // A file system that does not tell leaves the writes to find out.
  if (platform::free_space(folder, room)) return {};
  return room_for(needed, room, folder, purpose);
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
