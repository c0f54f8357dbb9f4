// SPDX-License-Identifier: MIT
// The header of a shared B-tree file, read at the start of every operation (B_ctl_sync) to see
// whether another process changed the file. A read through the table is a system call per
// operation; a shared mapping of the file's first bytes (blockio/shmap.h) is the same page of
// the kernel's page cache that another process's header write changes, read with a load.
//
// What other processes see does not change: the mapping takes no lock and writes nothing, and it
// is read exactly where the table would be, under the read slot or write range that excludes
// every writer, so that a writer's header (written, like every header, with a write through the
// table before its write range goes) is there whole. The mapping is made at the first read while
// the default read and write functions are installed, and used only while they are: a replaced
// table sees every header read. Where the file system does not keep a mapping coherent, or the
// mapping cannot be made, the file is read through the table; so is it for the rest of the open
// once the file was found cut short under the mapping (the table's read then reports what it
// finds, as before the mapping existed).
#include "btree/btree_int.h"

int B_hdr_read(cbctl *ctl, unsigned char *hdr) {
  if (cb_io_is_default()) {
    if (!ctl->hdr_map_tried) {
      ctl->hdr_map_tried = true;
      cb_map(ctl->bfile->fd, kHdrSize, false, &ctl->hdr_map);
    }
    if (cb_map_read(&ctl->hdr_map, 0, kHdrSize, hdr)) return 1;
  }
  return _cb_read(ctl->bfile->fd, 0, kHdrSize, hdr) == 1 ? 1 : -1;
}

void B_hdr_unmap(cbctl *ctl) {
  cb_unmap(&ctl->hdr_map);
  ctl->hdr_map_tried = false;
}

bool B_hdr_mapped(const cbctl *ctl) {
  return ctl->hdr_map.addr != nullptr;
}
