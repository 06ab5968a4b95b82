// The part of xol-copy that knows PE files: a PE copy starts with the
// input's optional header and time stamp, which the copier carries itself
// before the output is laid out; the library's private-data copier does
// the rest at the end.
#include "coff/coff-internal.h"

extern "C" int xol_copy_pe_headers(xol *in, xol *out) {
  if (!coff_family(in) || !coff_family(out) || !in->backend_data || !out->backend_data)
    return 1;
  pe_private_data *ip = pe_data(in), *op = pe_data(out);
  op->optional_header = ip->optional_header;
  op->output_time_stamp = static_cast<int32_t>(ip->coff.timestamp);
  return 1;
}
