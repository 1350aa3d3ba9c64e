#pragma once

#include <cstdint>
#include <string_view>

// Bob Jenkins' lookup2.
uint32_t u_lookup2(std::string_view key, uint32_t initial_value);

// The bucket function of the string tables.
uint32_t u_hash_str(std::string_view key, uint32_t bucket_count);
