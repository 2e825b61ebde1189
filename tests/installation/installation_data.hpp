// Where the installation tests find the documents and archives they read.
#pragma once

#include <filesystem>

namespace pellomire::core {
namespace {

// The test fixtures: version documents, archives, settings files.
const std::filesystem::path kData = PELLOMIRE_TEST_FIXTURES;
// The game maker's published documents, as the demo mirror serves them.
const std::filesystem::path kGame = PELLOMIRE_GAME_DATA;

}  // namespace
}  // namespace pellomire::core
