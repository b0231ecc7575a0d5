// enclosure/model_lookup.h — the model ids of what the kernel shows: an expander's vendor and
// product strings, a controller's board name and the platform's model name, read through
// enclosure/sys_readers.h and turned into ids by the matchers of enclosure/model_tables.h; and the
// number of enclosures the platform takes. Every failure reads as id 0 (logged).
#pragma once

// Expander model ids of an expander named under /sys/class/sas_expander/ (its vendor and product
// strings and the platform model decide); 0 when it is no master (no slave).
int ORBAEnclosureMasterExpanderModelIdGet(const char *szExpanderName);
int ORBAEnclosureSlaveExpanderModelIdGet(const char *szExpanderName);
int ORBAEnclosureExpanderModelIdGet(const char *szExpanderName);

// Controller model of a SCSI host ("host<n>"); 0 when unknown.
int ORBAEnclosureDirectHostModelIdGet(const char *szHostName);

// sas_enclosure_max of /etc.defaults/orbainfo.conf; 0 when missing or unreadable.
int ORBAEnclosureEncMaxGet();
