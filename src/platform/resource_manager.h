// The cluster's resource manager. It records what is registered with it in a file of the home, and
// plays the resource services in an upgrade.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qelix.h"

struct cm_group;
struct thr_ctx;

struct res_object {
  std::string name;
  std::map<std::string, std::string> attributes;
};

inline std::string res_file_path(const std::string& home) { return home + "/etc/resources.ini"; }

// Registers the resources in place of those that were, all or none. 0, or the system's error
// number.
int res_register_list(const pkg_ctx* process, const std::vector<res_object>& resources);

// Has the resource services look at the version group's upgrade record and answer a request that
// they find there. Their thread ends with that, so they cost nothing between upgrades. 0, or the
// system's error number.
int res_answer_upgrade(thr_ctx* threads, cm_group* version_group);
