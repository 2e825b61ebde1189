/*
 * Builds a launch command for a small Java game, starts it with posix_spawn, and gives it a pipe
 * that `cat` drains into a file. A caller makes the command, constructs a CatPipe, spawns the game
 * with the pipe's `wire`, closes the writer, then waits for the game and for cat. The order
 * matters because cat ends only when no process holds the writing end any more.
 */
#include "bench/demo_game.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "community/mirror.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace pellomire::bench {

namespace {

fs::path demo_java() {
  for (const auto& entry : fs::directory_iterator(PELLOMIRE_DEMO_JAVA_UNPACKED_DIR)) {
    fs::path java = entry.path() / "bin" / "java";
    if (fs::exists(java)) return java;
  }
  throw std::runtime_error("no java in " PELLOMIRE_DEMO_JAVA_UNPACKED_DIR);
}

}  // namespace

core::LaunchCommand demo_game(const fs::path& dir, const std::string& commands) {
  fs::create_directories(dir);
  std::ifstream in(fs::path(PELLOMIRE_GAME_DATA_DIR) / "versions/1.20.1.json", std::ios::binary);
  auto doc = nlohmann::ordered_json::parse(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  // This path goes on the class path as it stands while the game runs in `dir/game`, so `dir` has
  // to be absolute.
  const fs::path jar = dir / "client.jar";
  {
    // The inner scope closes the stream, so the whole jar is on disk before anything runs it.
    std::ofstream out(jar, std::ios::binary);
    out << community::demo_client_jar(doc);
  }
  core::LaunchCommand c;
  c.program = demo_java();
  c.working_dir = dir / "game";
  fs::create_directories(c.working_dir);
  c.args = {"-Xmx512M"};
  if (!commands.empty()) c.args.push_back(fmt::format("-Dpellomire.demo.commands={}", commands));
  c.args.insert(c.args.end(), {"-cp", jar.string()});
  // Index in `args`, which leaves out the program: 3 without commands (-Xmx512M, -cp, jar), 4 with
  // them.
  c.main_class = c.args.size();
  c.args.push_back("net.minecraft.client.main.Main");
  return c;
}

// The pointers reach into `strings`, which must outlive them and stay unchanged until the spawn.
std::vector<char*> exec_pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings)
    pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

pid_t spawn_game(const core::LaunchCommand& c,
                 const std::function<void(posix_spawn_file_actions_t&)>& wire) {
  std::vector<std::string> argv = {c.program.string()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  std::vector<char*> argp = exec_pointers(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order added, so relative paths opened by `wire` resolve before the
  // change of folder.
  wire(actions);
  posix_spawn_file_actions_addchdir_np(&actions, c.working_dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the game");
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

CatPipe::CatPipe(const fs::path& file) {
  int pipe[2];
  // Close-on-exec keeps the writing end out of cat, which would otherwise wait for its own copy;
  // dup2 clears the flag on the copies the children need.
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the pipe");
  ::fcntl(pipe[0], F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string cat = "cat";
  char* argv[] = {cat.data(), nullptr};
  int rc = posix_spawnp(&cat_, "cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[0]);
  writer_ = pipe[1];
  if (rc != 0) {
    ::close(writer_);
    // A throwing constructor gets no destructor call, hence the close by hand just before.
    throw std::runtime_error("cannot start cat");
  }
}

CatPipe::~CatPipe() {
  close_writer();
  if (cat_ > 0) wait_for(cat_);
}

void CatPipe::wire(posix_spawn_file_actions_t& actions) const {
  posix_spawn_file_actions_adddup2(&actions, writer_, 1);
  posix_spawn_file_actions_adddup2(&actions, writer_, 2);
}

void CatPipe::close_writer() {
  if (writer_ >= 0) ::close(writer_);
  writer_ = -1;
}

void CatPipe::wait() {
  close_writer();
  const int status = wait_for(cat_);
  // Marks cat as reaped, so the destructor doesn't wait for it again.
  cat_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("cat failed");
}

}  // namespace pellomire::bench
