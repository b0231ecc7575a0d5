// updater/boot1_copy.h — one boot file of the patch onto the mounted boot partition 1, as group mode
// copies them.
#pragma once

// How one boot file's copy to boot partition 1 ended.
enum class UPDTBoot1Copy {
    Done,
    Failed,        // a whole file at the name: the old one, or the new one whose rename was not confirmed
    NotPutBack,    // the file copied in place failed and its saved copy could not be put back
    SavedUnknown   // nothing touched: the saved copy or its record could not be looked at or read, and the saved
                   // copy may be the only whole file
};

// szFile of the patch onto the mounted boot partition 1 at szTarget (below the mount point): beside
// the old file when the new one's data fits in the room free, else (or when it did not fit after all)
// in place of it when the old file's room holds it, else not at all, the old file whole. szVolume is
// where the old file is saved for a copy in place ("<szVolume>/orbaboot1@saved"). A saved copy an
// earlier copy left there is settled first: removed when the file at the name is whole, else put back;
// its record alone (a removal not confirmed) keeps every file from the name until the folder is
// confirmed again. A folder that cannot be looked at refuses only the copy in place.
UPDTBoot1Copy UPDTBootPartition1Replace(const char *szFile, const char *szTarget, const char *szVolume);
