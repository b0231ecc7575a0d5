// core/gluster.h — the role of this node in a GlusterFS cluster, as the GlusterFS management package
// writes it (key `role`, decimal role bits 1 to 15, and `gluster_id`), counted only when the system
// has joined (`join_jxm_cms` of /etc/orbainfo.conf). The volume list asks it before it looks for bricks.
#pragma once

// Role bits.
enum { ORBA_GLUSTER_ROLE_STORAGE = 0x1 };

// As OLIBCFileGetKeyValue on the package's configuration (0 when the package has none); -1 for a
// NULL key.
int ORBAGlusterConfKeyGet(const char *szKey, char *szBuf, int cbBuf);
// 1 to 15; 0 when absent or out of range; -1 on a read error.
int ORBAGlusterRoleGet();
// The role when joined and an id is set, else 0; -1 on a read error.
int ORBAGlusterJoinedRoleGet();
// The id into szBuf (at least 64 bytes) as ORBAGlusterConfKeyGet; 0 when not joined or without role.
int ORBAGlusterIdGet(char *szBuf, int cbBuf);
// 1 when the joined role has a bit of mask, 0 when not; 0 or -1 passed through when there is no role.
int ORBAGlusterRoleTest(int mask);
int ORBAGlusterIsStorageNode();
