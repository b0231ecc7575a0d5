// updater/output.h — how the upgrade driver reports to JXM's upgrade machinery, which watches the
// upgrade without a terminal: the one-line progress file, the message file shown when a check refuses
// the patch, and the time-stamped update log that survives across upgrades and power losses.
#pragma once

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_UPDATE_LOG "/var/log/orbaupdate.log"

// The driver's own user messages: OLIBCFileSetKeyValue (UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, text,
// UPDT_MESSAGE_FORMAT), a rewrite through a temporary file and a rename.
#define UPDT_MESSAGE_KEY "extramsg"
#define UPDT_MESSAGE_FORMAT "%s=\"%s\"\n"

// Results of UPDTLockedFileWrite.
enum {
    UPDT_LOCKED_WRITE_OK = 0,
    UPDT_LOCKED_WRITE_OPEN = -1,
    UPDT_LOCKED_WRITE_BUSY = -2,
    UPDT_LOCKED_WRITE_WRITE = -3,
};

// Writes text at offset 0 of the file without truncating it, under an exclusive non-blocking flock.
// A busy lock is tried 20 more times 337 us apart when retry is non-zero; the reader of the progress
// file must never be kept waiting longer than that.
int UPDTLockedFileWrite(const char *szPath, const char *szText, int retry);

// "%c:%d:      " into UPDT_PROGRESS_FILE; values above 100 become 100. A line that loses the lock
// race is dropped.
void UPDTProgressSet(char letter, int value);

// key="value" (no newline) written in place into UPDT_MESSAGE_FILE under the lock.
void UPDTMessageSet(const char *szKey, const char *szValue);

// "YYYY/MM/DD HH:MM:SS<TAB>text" appended to UPDT_UPDATE_LOG, synced to disk; NULL does nothing.
void UPDTLogAppend(const char *szText);
