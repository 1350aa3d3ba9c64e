#include "platform/store/mirrors.h"

#include <algorithm>

#include "platform/diag.h"

namespace store {
namespace {

bool is_missing(const Mirror& mirror) {
  return mirror.failure && mirror.failure->code == QELIX_ERR_NOT_SET_UP;
}

bool is_blank(const Mirror& mirror) { return !mirror.failure && !mirror.header; }

}  // namespace

void Mirror::drop(const DeviceFailure& fault) {
  diag_trace(VUXAPI, 0, "qelp: the device in slot %u is out of use: %s", slot, fault.what());
  device.reset();
  header.reset();
  failure = fault;
}

void Mirrors::configure(const DeviceLocations& paths, const DeviceLocations& locations) {
  std::vector<Mirror> next;
  for (uint32_t slot = 0; slot < paths.size(); ++slot) {
    if (paths[slot].empty()) continue;
    const auto kept = std::ranges::find(all, slot, &Mirror::slot);
    const bool stays = kept != all.end() && kept->path == paths[slot];
    next.push_back(stays ? std::move(*kept) : Mirror{.slot = slot, .path = paths[slot]});
    next.back().location = locations[slot];
  }
  all = std::move(next);
}

void Mirrors::begin(Access access) {
  for (Mirror& mirror : all) {
    if (mirror.failure) continue;
    mirror.survives([&] {
      if (!mirror.device) mirror.device = std::make_unique<Device>(mirror.path, options);
      mirror.header = mirror.device->begin(access);
    });
  }
}

void Mirrors::end() noexcept {
  for (Mirror& mirror : all) {
    if (mirror.device && !mirror.device->roll_back()) mirror.device.reset();
  }
}

bool Mirrors::revive() {
  bool any = false;
  for (Mirror& mirror : all) {
    any = any || mirror.failure.has_value();
    mirror.failure.reset();
  }
  return any;
}

bool Mirrors::create_missing() {
  bool any = false;
  for (Mirror& mirror : all) {
    if (!is_missing(mirror) || !mirror.survives([&] { Device::create(mirror.path); })) continue;
    mirror.failure.reset();
    any = true;
  }
  return any;
}

Failure Mirrors::shortage() const {
  std::string reasons;
  for (const Mirror& mirror : all) {
    if (!mirror.failure && mirror.header) continue;
    if (!reasons.empty()) reasons += "; ";
    reasons += mirror.failure ? mirror.failure->what() : mirror.path + ": it holds no registry";
  }
  if (std::ranges::all_of(all, [](const Mirror& m) { return is_missing(m) || is_blank(m); })) {
    return {newest_seen ? QELIX_ERR_STORAGE : QELIX_ERR_NOT_SET_UP, reasons};
  }
  // When every device has the same trouble, that says more than their number.
  const auto trouble = [](const Mirror& m) { return m.failure ? m.failure->code : QELIX_OK; };
  const uint32_t first = trouble(all.front());
  if (first != QELIX_OK &&
      std::ranges::all_of(all, [&](const Mirror& m) { return trouble(m) == first; })) {
    return {first, reasons};
  }
  return {QELIX_ERR_NO_QUORUM, reasons.empty() ? "the devices lack the newest commit" : reasons};
}

}  // namespace store
