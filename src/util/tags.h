#pragma once

#include "records/tag.h"

void u_set_tag(RecordTag& field, const RecordTag& tag);
bool u_check_tag(const RecordTag& field, const RecordTag& tag);  // a mismatch is logged
void u_invalidate_tag(RecordTag& field);
