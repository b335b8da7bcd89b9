#pragma once
// Inflate: DEFLATE decoding (RFC 1951) for the unpacker, on zlib's raw inflate.
//
// The decoder's verdicts map to the unpacker's texts: invalid data gives
// "pakk: ugyldig komprimerte data--format ikke fulgt", no memory "pakk: Ikke mer minne".
// See Unzip.h for InflateData(), the entry point that the driver calls.

#include "packed/detail/Unzip.h"
