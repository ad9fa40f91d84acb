// The bridge's defaults: the window's native entry points and the real updater.
#include "internal/platform/api/window.h"
#include "agent-win/ui_bridge.h"
#include "build_settings.h"

namespace agentwin {

UIOps nativeUIOps() {
  UIOps ui;
  ui.setVersion = mm_ui_set_version;
  ui.setLogo = mm_ui_set_logo;
  ui.setAvatar = mm_ui_set_avatar;
  ui.setConnectedAt = mm_ui_set_connected_at;
  ui.update = mm_ui_update;
  ui.setUpdateBtn = [](const char* title, int32_t style, int enabled) {
    mm_ui_set_update_btn(title, style, enabled);
  };
  ui.setPermissions = mm_ui_set_permissions;
  ui.setOperators = mm_ui_set_operators;
  ui.setChat = mm_ui_set_chat;
  ui.requestRefresh = mm_ui_request_refresh;
  ui.run = mm_ui_run;
  ui.stop = mm_ui_stop;
  return ui;
}

UpdateOps nativeUpdateOps() {
  UpdateOps u;
  u.check = [](const base::Ctx& ctx) { return updater::Check(ctx); };
  u.apply = [](const base::Ctx& ctx, const updater::Manifest& m) {
    return updater::ApplyWithProgress(ctx, m);
  };
  return u;
}

void cleanupAfterUpdate() {
  updater::cleanupOldPlatform();
}

base::Status initUI() {
  char err[512] = {};
  if (!mm_ui_init(&windowCallbacks(), err, sizeof err)) return base::fail(err);
  return {};
}

void shutdownUI() { mm_ui_shutdown(); }

void runUI(agent::Agent& a) {
  BridgeConfig config;
  config.version = std::string("v") + build::kCurrentVersion;
  config.logo = logoPng();
  config.watchSignals = true;
  Bridge bridge(a, nativeUIOps(), nativeUpdateOps(), std::move(config));
  bridge.run();
}

}  // namespace agentwin
