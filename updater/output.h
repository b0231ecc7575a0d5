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
// file must never be kept waiting longer than that. Only root's own regular file (one link, no group
// or other write) is written in place; whatever else stands at the name (another user's file, a link,
// a FIFO, a folder) is replaced first by root's 0644 file holding the text, through a rename.
int UPDTLockedFileWrite(const char *szPath, const char *szText, int retry);

// The same with retry, for the line a run ends with: when the lock stays busy after the attempts the
// text is written without it, and that is logged. Any user who can open the file for reading can
// hold its lock, and the last line must not be left telling an earlier run's end. 0, -1 or -3.
int UPDTLockedFileWriteFinal(const char *szPath, const char *szText);

// "%c:%d:      " into UPDT_PROGRESS_FILE; values above 100 become 100. A line that loses the lock
// race is dropped.
void UPDTProgressSet(char letter, int value);

// The run's final progress line (success, or the letter and minus the exit code): never dropped for
// a busy lock (UPDTLockedFileWriteFinal).
void UPDTProgressFinalSet(char letter, int value);

// Root's own file at szPath, as UPDTLockedFileWrite takes it: a missing one is made, anything else
// there is replaced by root's empty 0644 file through a rename. For writers that keep the owner and
// mode of the file they rewrite (OLIBCFileSetKeyValue), which would otherwise hand a planted file's
// owner the result. 0, or -1 (logged).
int UPDTOutputFileClaim(const char *szPath);

// key="value" (no newline) written in place into UPDT_MESSAGE_FILE under the lock.
void UPDTMessageSet(const char *szKey, const char *szValue);

// "YYYY/MM/DD HH:MM:SS<TAB>text" appended to UPDT_UPDATE_LOG, synced to disk; NULL does nothing.
void UPDTLogAppend(const char *szText);
