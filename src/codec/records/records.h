// The JSON and binary record forms of every core record, in one include.
//
//   #include "codec/records/records.h"
//   auto body = codec::json::from_text<ledger::BlockBody>(line);
//   auto bytes = codec::binary::encode(*body);
#pragma once

#include "codec/records/body.h"
#include "codec/records/kernel.h"
#include "codec/records/output.h"
#include "codec/records/value_fields.h"
