/*
 * Offers graphics tuning for the chosen pack, applies or silences it, and derives a hint from the
 * measurement a finished game left behind. Changes to the settings go through one helper that
 * holds the settings lock across reading, changing and writing. Applying a tier touches two
 * stores, the pending-tier file first and the settings second, with a snapshot to undo the first
 * if the second fails. The offer and the hint only read the settings.
 */
#include "app/commands/tuning_commands.hpp"

#include "app/commands/commands.hpp"
#include "app/commands/commands_log.hpp"
#include "core/base/log.hpp"
#include "core/catalogue/packs.hpp"
#include "core/foundation/config.hpp"

namespace pellomire::app {

using core::runtime::Task;

namespace {

// Serialising can fail too; the error is then reported under the settings file's name.
CommandResult config_answer(const core::Config& config) {
  auto text = core::config_to_json(config);
  if (!text.ok()) return error_answer(core::json::to_core_error("launcher.json", text.error()));
  return json_answer(std::move(text).value());
}

// Reads launcher.json afresh under the settings lock, lets `change` alter it and saves it.
template <class Change>
Task<core::Result<core::Config>> update_config(std::filesystem::path root, Change change) {
  // Held until the coroutine ends, so the write is covered as well. Without it, two commands could
  // read the same settings and the later write would lose the earlier change.
  auto guard = co_await core::config_lock().lock();
  auto config = co_await core::read_config(root);
  if (!config.ok()) co_return std::move(config).error();
  change(*config);
  auto written = co_await core::write_config(root, *config);
  if (!written.ok()) co_return std::move(written).error();
  co_return std::move(config).value();
}

Task<CommandResult> tuning_offer(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  auto survey = [](const std::filesystem::path& root, std::uint32_t allocated_mb) {
    return core::survey_computer(root, {}, allocated_mb);
  };
  CommandResult answer = co_await tuning_offer_for(state->data_root, survey, kTuningSurveyLimit);
  co_return answer;
}

// The settings are saved only once the pending-tier file says what they say; when they cannot
// be saved, the file is put back as it was, so that no launch writes a tier the player never got.
Task<CommandResult> apply_tuning(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  // No tier means going without one: the pending file is forgotten and the choice recorded, while
  // memory and optional mods stay as they are.
  PM_CO_TRY(std::optional<core::TierName> chosen, ctx.optional_value<core::TierName>("tier"));
  const std::optional<core::Tier> tier =
      chosen ? std::optional<core::Tier>(chosen->tier) : std::nullopt;
  auto root = state->data_root;
  // This read only serves to find the pack. update_config reads again under the lock, so settings
  // changed in between are not overwritten with this older copy.
  auto config = co_await core::read_config(root);
  if (!config.ok()) co_return error_answer(config.error());
  auto list = co_await core::resolve_pack(root, *config);
  if (!list.ok()) co_return error_answer(list.error());
  const core::PackEntry pack = std::move(list->chosen);
  const std::uint32_t ceiling = core::max_sensible_memory();

  std::optional<core::TierPlan> plan;
  if (tier) plan = core::plan_for_tier(*tier, pack, ceiling);
  // Forgetting applies to every pack, writing only to new-style versions. A tier chosen for
  // another version leaves the pending file alone, and then there is nothing to snapshot or
  // restore.
  const bool pending_changes = !tier || core::is_new_style_version(pack.minecraft);
  core::PendingSnapshot before;
  if (pending_changes) {
    auto snapshot = co_await core::snapshot_pending_tier(root, pack.id);
    if (!snapshot.ok()) co_return error_answer(snapshot.error());
    before = std::move(snapshot).value();
    core::Status changed;
    if (tier) {
      changed = co_await core::write_pending_tier(root, pack.id, *tier);
    } else {
      changed = co_await core::forget_pending_tier(root, pack.id);
    }
    if (!changed.ok()) co_return error_answer(changed.error());
  }

  // Capturing by reference is sound here because this coroutine stays suspended, with its locals
  // alive, until update_config has finished.
  auto saved = co_await update_config(root, [&](core::Config& c) {
    if (plan) {
      c.memory_mb = plan->memory_mb;
      // The plan is laid over the player's choices: mods it names are set on or off, others keep
      // their setting.
      auto& mods = c.optional[pack.id];
      for (const auto& [id, on] : plan->optional)
        mods[id] = on;
    }
    // The whole entry is replaced, so a quiet mark left by quiet_tuning does not survive a new
    // choice.
    c.tuning[pack.id] = core::Tuned{tier, false};
  });
  if (!saved.ok()) {
    if (pending_changes) {
      // A failed restore is only logged; the player is still told of the save error, which came
      // first.
      core::Status restored = co_await core::restore_pending_tier(root, pack.id, std::move(before));
      if (!restored.ok()) {
        logger().error("{}: could not put the pending graphics level back: {}", pack.id,
                       restored.error());
      }
    }
    co_return error_answer(saved.error());
  }
  co_return config_answer(*saved);
}

// Takes the pack id from the page instead of resolving the chosen pack. An entry is created if the
// pack has none, and an existing one keeps its tier.
Task<CommandResult> quiet_tuning(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(std::string pack, ctx.required_text("pack"));
  auto saved = co_await update_config(state->data_root,
                                      [&](core::Config& c) { c.tuning[pack].quiet = true; });
  if (!saved.ok()) co_return error_answer(saved.error());
  co_return config_answer(*saved);
}

}  // namespace

Task<CommandResult> tuning_offer_for(std::filesystem::path data_root, TuningSurvey survey,
                                     core::runtime::Duration limit) {
  auto config = co_await core::read_config(data_root);
  if (!config.ok()) co_return error_answer(config.error());
  auto list = co_await core::resolve_pack(data_root, *config);
  if (!list.ok()) co_return error_answer(list.error());
  const core::PackEntry pack = std::move(list->chosen);

  // The job owns copies of the survey, the folder and the memory figure, because it may still be
  // running after the limit has passed and this coroutine has ended.
  auto job = [survey = std::move(survey), root = data_root, memory = config->memory_mb] {
    return survey(root, memory);
  };
  auto [specs, failure] = co_await core::runtime::blocking_within(limit, std::move(job));
  if (!specs) {
    // A timeout gets its own text; any other failure is logged in detail and answered with the
    // general one.
    if (failure.timed_out)
      co_return error_answer("Система не сказала, что стоит в компьютере, за 30 секунд");
    logger().error("the computer survey for the tuning offer failed: {}", failure.text);
    co_return error_answer(std::string(core::runtime::kUnexpectedFailure));
  }
  const std::uint32_t ceiling = core::max_sensible_memory();
  if (!core::pack_has_tuning(pack)) co_return null_answer();
  core::TuningOffer offer = core::make_tuning_offer(*specs, pack, ceiling, core::today_utc());
  co_return json_answer(core::json::to_compact(offer));
}

TuningHint new_tuning_hint(std::string pack, const core::Measured& measured, bool shaders,
                           bool slow, std::optional<core::Tier> tier) {
  return TuningHint{std::move(pack), slow, tier, measured.median, measured.low, shaders};
}

// Each early return means no hint: no measurement, unreadable settings, or choose_hint finding
// nothing to suggest. The folder and the pack id are taken by value, so they last across the
// waits.
Task<void> suggest_tuning(AppHandle& app, std::filesystem::path data_root, std::string pack,
                          std::filesystem::path game_dir) {
  auto measured = co_await core::read_measurement(game_dir);
  if (!measured) co_return;
  logger().info("{}: {} fps in the middle, {} in the slowest tenth, over {} s", pack,
                measured->median, measured->low, measured->seconds);
  bool shaders = false;
  // Shaders are looked up only when the measurement reports iris; otherwise they count as off.
  if (measured->iris) shaders = co_await core::shaders_enabled(game_dir);
  auto config = co_await core::read_config(data_root);
  // Without the settings a silenced pack cannot be told from any other: better no hint.
  if (!config.ok()) {
    logger().warn("{}: no tuning hint, the settings cannot be read: {}", pack, config.error());
    co_return;
  }
  auto choice = core::choose_hint(*config, pack, *measured, shaders);
  if (!choice) co_return;
  emit_tuning_hint(app, new_tuning_hint(pack, *measured, shaders, choice->slow, choice->tier));
}

void register_tuning_commands(Dispatcher& d) {
  d.add_task("tuning_offer", tuning_offer);
  d.add_task("apply_tuning", apply_tuning);
  d.add_task("quiet_tuning", quiet_tuning);
}

}  // namespace pellomire::app
