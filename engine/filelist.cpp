// filelist.cpp -- file lists with their name hash, exclude masks, and the include/exclude mask list

#include "engine/filelist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/alloc.h"
#include "engine/util.h"
#include "platform/osdep.h"

namespace {

// The OS name for a message: entries linked from an archive may not have one yet.
const char *extName(const vuq_file_entry *e)
{
    return e->filenameExt ? e->filenameExt : e->filenameUTF8;
}

// Timing statistics of vuq_list_addToFileList (performance slot 1).
vuq_timing g_addTiming;

} // namespace

namespace {

// The name's CRC-32: its low 16 bits are the slot, all 32 bits are kept with a hashed entry.
uint32_t nameCRC(const char *name, uint32_t len)
{
    // The start value 0 and the length must stay as they are: callers of the CRC variants pass in
    // values made the same way, and a differing one would send equal names to different chains.
    return vuq_crc32(0, name, len);
}

// Whether a chained entry can carry the name of that CRC. A chain holds about five entries of
// which one at most is the name looked for: comparing the kept CRC first spares reading the
// others' names. An entry linked without one (0) is compared by name.
bool mayBe(const vuq_file_entry *e, uint32_t crc)
{
    // 0 doubles as "no CRC kept". A name whose CRC really is 0 therefore only loses the shortcut:
    // the exact name comparison that follows still decides.
    return e->nameCRC == crc || e->nameCRC == 0;
}

// The chain of a name's CRC in a table of `size` chains.
inline vuq_file_entry **chainOf(vuq_file_entry **table, uint32_t size, uint32_t crc)
{
    // The mask works only because the number of chains is a power of two. CRC 0x0001ABCD goes to
    // chain 0xABCD of 65536 chains, and to chain 0x1ABCD once there are 131072.
    return &table[crc & (vuq_list_hashChains(size) - 1u)];
}

// The lookup and the insert with the name's CRC-32 computed, by the caller or here.
vuq_file_entry *hashFindCRC(vuq_file_entry **table, uint32_t size, const vuq_file_entry *probe,
                            const uint32_t *known)
{
    // Tested before the CRC is made, since that reads the probe's name. A missing table or name
    // simply counts as not found.
    if (!table || !probe || !probe->filenameUTF8)
        return nullptr;
    // The known CRC comes as a pointer, not a value, because 0 is a possible CRC and could not
    // also mean "not computed yet".
    const uint32_t crc = known != nullptr ? *known : nameCRC(probe->filenameUTF8, probe->lenUTF8);
    for (vuq_file_entry *e = *chainOf(table, size, crc); e; e = e->pNextHash)
        if (mayBe(e, crc) && vuq_list_sameName(e, probe))
            return e;
    return nullptr;
}

// Unlike the lookup, this checks no pointers. The entry's pNextHash is not written here either, so
// it must be none on entry, or the chain would run on into whatever it points to.
int hashInsertCRC(vuq_file_entry **table, uint32_t size, vuq_file_entry *e, const uint32_t *known)
{
    const uint32_t crc = known != nullptr ? *known : nameCRC(e->filenameUTF8, e->lenUTF8);
    // link is the address of the pointer to be filled, first the table's slot and then each
    // entry's pNextHash, so one store appends to empty and filled chains alike.
    vuq_file_entry **link = chainOf(table, size, crc);
    // The whole chain is walked even though only its end is wanted, because a duplicate may sit
    // anywhere in it.
    for (; *link; link = &(*link)->pNextHash)
        if (mayBe(*link, crc) && vuq_list_sameName(*link, e))
            return VUQ_MSG_DUPNAME;
    // Written only once the duplicate check has passed, so a refused entry keeps its fields as
    // they were.
    e->nameCRC = crc;
    e->inHash = true;
    *link = e;
    return VUQ_MSG_OK;
}

// The CRC an entry's chain is chosen by: the one kept, else made from its name.
uint32_t crcOfLinked(const vuq_file_entry *e)
{
    // Both ways give the same number, so an entry linked without its CRC still moves to the chain
    // where a later lookup will search for it.
    return e->nameCRC != 0 ? e->nameCRC : nameCRC(e->filenameUTF8, e->lenUTF8);
}

} // namespace

vuq_file_entry *vuq_list_hashFind(vuq_file_entry **table, uint32_t size, const vuq_file_entry *probe)
{
    return hashFindCRC(table, size, probe, nullptr);
}

int vuq_list_hashInsert(vuq_file_entry **table, uint32_t size, vuq_file_entry *e)
{
    return hashInsertCRC(table, size, e, nullptr);
}

int vuq_list_hashInsertCRC(vuq_file_entry **table, uint32_t size, vuq_file_entry *e, uint32_t crc)
{
    // The address is passed even when crc is 0, so a caller's 0 is taken as the real value and not
    // computed again.
    return hashInsertCRC(table, size, e, &crc);
}

// The entries are relinked, not copied, so pointers to them stay valid. A caller's own copy of the
// old *table does not: after growth it points to released memory.
void vuq_list_hashGrow(vuq_file_entry ***table, uint32_t *size, uint64_t count)
{
    // Upper limit for the doubling. Beyond it the chains just get longer.
    constexpr uint64_t MOST = uint64_t(1) << 26;
    if (table == nullptr || *table == nullptr || size == nullptr)
        return;
    const uint32_t old = vuq_list_hashChains(*size);
    // Doubling from the old size keeps the power of two that the masking needs. From 65536 chains,
    // a count of 200000 gives 131072 and then 262144, so factor becomes 4.
    uint64_t want = old;
    while (want < count && want < MOST)
        want <<= 1;
    // Reached when the table is already large enough or at the limit. The table never shrinks.
    if (want == old)
        return;
    // Allocated before any entry is touched, so a failure can return with the old table still
    // whole. The zero filling matters too: chains that receive no entry must read as empty.
    auto **grown = static_cast<vuq_file_entry **>(
        vuq_calloc(size_t(want), sizeof(vuq_file_entry *), "vuq_list_hashGrow"));
    if (grown == nullptr)
        return;
    // Chain i of the old table holds the entries of the new chains i, i + old, i + 2 old, ...:
    // taken in its order, each of those keeps the order it had.
    const uint32_t factor = uint32_t(want / old);
    // One append position for each new chain that an old chain can split into. Appending at the
    // tail is what keeps the order without walking the new chains again.
    std::vector<vuq_file_entry **> tails(factor);
    for (uint32_t i = 0; i < old; ++i) {
        vuq_file_entry *e = (*table)[i];
        if (e == nullptr)
            continue;
        // The positions are set anew for every old chain, since its entries go only to new chains
        // that start out empty and that no other old chain feeds.
        for (uint32_t j = 0; j < factor; ++j)
            tails[j] = &grown[i + uint64_t(j) * old];
        while (e != nullptr) {
            // Saved first, because the entry's link is cut below before the walk moves on.
            vuq_file_entry *next = e->pNextHash;
            // Picks which of the factor new chains takes the entry. With old 65536 and want
            // 262144, CRC 0x0002ABCD masks to 0x2ABCD, and dividing by 65536 gives 2: the entry
            // moves from chain 0xABCD to 0xABCD + 2 * 65536.
            const uint32_t to = uint32_t((crcOfLinked(e) & (want - 1)) / old);
            // Without this the last entry of a new chain could still point to a follower that has
            // gone to another chain.
            e->pNextHash = nullptr;
            *tails[to] = e;
            // The next entry for this chain is stored through this one's pNextHash.
            tails[to] = &e->pNextHash;
            e = next;
        }
    }
    // Releases only the array of chain heads; the entries now hang in the new table. Table and
    // size must change together, because the chain index is masked with the size.
    vuq_free(*table);
    *table = grown;
    *size = uint32_t(want);
}

void vuq_list_hashPrefetch(vuq_file_entry **table, uint32_t size, uint32_t crc)
{
    if (table == nullptr)
        return;
    // Finding the head reads the table's slot, which may itself be a cache miss.
    // vuq_list_hashPrefetchSlot, called earlier for the same CRC, takes that wait away.
    if (const vuq_file_entry *head = *chainOf(table, size, crc))
        __builtin_prefetch(&head->pNextHash);
}

void vuq_list_hashPrefetchSlot(vuq_file_entry **table, uint32_t size, uint32_t crc)
{
    // Only the slot's address is computed and nothing is read from the table, so the call does not
    // wait for memory.
    if (table != nullptr)
        __builtin_prefetch(chainOf(table, size, crc));
}

void vuq_list_timeCall(vuq_timing *t, int slot, const char *label, uint64_t start)
{
    if (vuq_getDebugLevel() <= 0)
        return;
    // Only the low 32 bits are subtracted, which stays right across a wrap as long as the call
    // lasted less than 2^32 time units: start 0xFFFFFFF0 and end 0x10 give 0x20.
    const uint32_t elapsed = uint32_t(vuq_osdep_getPreciseTime()) - uint32_t(start);
    // Counted before the average is formed below, so the first call divides by 1 and not by 0.
    ++t->count;
    t->sum += elapsed;
    if (elapsed > t->max)
        t->max = elapsed;
    char text[VUQ_PERF_SLOTLEN];
    snprintf(text, 199, "%s: count %lu, average %lu, max %lu, sum %lu\n", label, (unsigned long)t->count,
             (unsigned long)(t->sum / t->count), (unsigned long)t->max, (unsigned long)t->sum);
    vuq_util_set_performancetest(slot, text);
}

uint32_t vuq_list_nameSlot(const char *name, uint32_t len)
{
    if (!name)
        return 0;
    // The slot does not depend on the table's size: a chain index of any larger table has these
    // same low 16 bits.
    return nameCRC(name, len) & 0xFFFFu;
}

int vuq_list_sameName(const vuq_file_entry *a, const vuq_file_entry *b)
{
    // An entry without a name equals nothing, not even itself. Comparing the lengths first also
    // keeps memcmp within both names.
    if (!a || !b || !a->filenameUTF8 || !b->filenameUTF8 || a->lenUTF8 != b->lenUTF8)
        return 0;
    return memcmp(a->filenameUTF8, b->filenameUTF8, a->lenUTF8) == 0;
}

void vuq_list_initFileList(vuq_file_list *pList)
{
    vuq_trace(5, "vuq_list_initFileList - startup\n");
    if (!pList) {
        fputs("vuq_list_initFileList: Error: couldn't init a null pointer\n", stdout);
        fflush(stdout);
        return;
    }
    pList->fileCount = 0;
    pList->pFirstFile = pList->pCurrFile = pList->pLastFile = nullptr;
    // Size and table are set as a pair, as every chain index is masked with this size.
    pList->fileHashSize = VUQ_HASHSIZE;
    pList->pFileHash = static_cast<vuq_file_entry **>(
        vuq_callocOrExit(VUQ_HASHSIZE, sizeof(vuq_file_entry *), "vuq_list_initFileList",
                         "Error: couldn't allocate memory for hashtable of filenames\n"));
    vuq_trace(5, "vuq_list_initFileList - finished\n");
}

namespace {

// Shared by the forms with and without a ready CRC (crc is none then). The duplicate check looks
// only into the hash, so a name is recognised later only if its entry was also given to
// addFileToHash.
void addToFileList(vuq_file_list *pList, vuq_file_entry *pEntry, const uint32_t *crc)
{
    vuq_trace(5, "vuq_list_addToFileList - startup\n");
    // Taken before the checks, so refused and duplicate entries count in the statistics as well.
    const uint64_t start = vuq_util_timerStart();
    bool appended = false;
    if (!pList) {
        fputs("vuq_list_addToFileList: Error: cannot work with a null pointer\n", stdout);
    } else if (!pEntry || !pEntry->filenameUTF8) {
        fputs("vuq_list_addToFileList: Error: cannot work with a null filename\n", stdout);
    } else if (!pList->pFirstFile) {
        // The first entry goes in without a hash lookup. It also becomes the cursor position,
        // which later appends leave alone.
        pList->pFirstFile = pList->pCurrFile = pList->pLastFile = pEntry;
        pList->fileCount = 1;
        appended = true;
    } else if (vuq_file_entry *found = hashFindCRC(pList->pFileHash, pList->fileHashSize, pEntry, crc)) {
        if (vuq_getDebugLevel() > 4)
            printf("vuq_list_addToFileList: file '%s' already in file list\n", extName(pEntry));
        // The entry already in the list stays in its place; only its action changes, and the new
        // one remains unlinked.
        if (found->action != pEntry->action) {
            if (vuq_getDebugLevel() > 6)
                printf("vuq_list_addToFileList: changing file action from '%c' to '%c' for '%s'\n", found->action,
                       pEntry->action, extName(pEntry));
            found->action = pEntry->action;
        }
    } else {
        // The new entry's own pNextFile is not cleared, so it must be none already for the list to
        // end there.
        pList->pLastFile->pNextFile = pEntry;
        pList->pLastFile = pEntry;
        pList->fileCount++;
        appended = true;
    }
    // Stops the clock before the closing messages, so that printing them is not measured.
    vuq_list_timeCall(&g_addTiming, VUQ_PERF_LIST_ADDTOFILELIST, "vuq_list_addToFileList", start);
    if (appended && vuq_getDebugLevel() > 6)
        printf("vuq_list_addToFileList: added new file entry as list member no %lu\n",
               (unsigned long)pList->fileCount);
    if (vuq_getDebugLevel() > 5)
        fputs("vuq_list_addToFileList - finished\n", stdout);
    // Called for every name of a scan: the stream is flushed where a line was written.
    if (vuq_getDebugLevel() > 4 || pList == nullptr || pEntry == nullptr || pEntry->filenameUTF8 == nullptr)
        fflush(stdout);
}

int addFileToHash(vuq_file_list *pList, vuq_file_entry *pEntry, const uint32_t *crc)
{
    vuq_trace(4, "vuq_list_addFileToHash - startup\n");
    if (!pList) {
        fputs("vuq_list_addFileToHash: cannot add file entry to hashtable of a NULL file list\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (!pEntry || !pEntry->filenameUTF8) {
        fputs("vuq_list_addFileToHash: cannot add NULL file entry to hashtable of chapter\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (!pList->pFileHash) {
        fputs("vuq_list_addFileToHash: file list has no hashtable\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    // The list's count is what the hash may come to hold: at most one name a chain on average.
    if (pList->fileCount > vuq_list_hashChains(pList->fileHashSize))
        vuq_list_hashGrow(&pList->pFileHash, &pList->fileHashSize, uint64_t(pList->fileCount));
    // Must follow the growth, because the chain is chosen with the table and size in force now.
    // The growth starts with entry 65537, for example, which doubles the 65536 chains to 131072.
    if (hashInsertCRC(pList->pFileHash, pList->fileHashSize, pEntry, crc) != VUQ_MSG_OK) {
        if (vuq_getDebugLevel() > 4) {
            printf("vuq_list_addFileToHash: file '%s' already in chapter list\n", pEntry->filenameUTF8);
            fflush(stdout);
        }
        return VUQ_MSG_DUPNAME;
    }
    vuq_trace(4, "vuq_list_addFileToHash - finished\n");
    return VUQ_MSG_OK;
}

} // namespace

void vuq_list_addToFileList(vuq_file_list *pList, vuq_file_entry *pEntry)
{
    // No CRC is given, so one is computed only if the hash is really searched; the first entry of
    // a list needs none.
    addToFileList(pList, pEntry, nullptr);
}

int vuq_list_addFileToHash(vuq_file_list *pList, vuq_file_entry *pEntry)
{
    return addFileToHash(pList, pEntry, nullptr);
}

void vuq_list_addToFileListCRC(vuq_file_list *pList, vuq_file_entry *pEntry, uint32_t crc)
{
    addToFileList(pList, pEntry, &crc);
}

int vuq_list_addFileToHashCRC(vuq_file_list *pList, vuq_file_entry *pEntry, uint32_t crc)
{
    return addFileToHash(pList, pEntry, &crc);
}

void vuq_list_mixToFileList(vuq_file_list *pList, vuq_file_entry *pEntry)
{
    vuq_trace(4, "vuq_list_mixToFileList - startup\n");
    if (!pList) {
        fputs("vuq_list_mixToFileList: Error: cannot work with a null pointer\n", stdout);
        fflush(stdout);
        return;
    }
    if (!pEntry)
        return;
    // Compares name by name along the list instead of asking the hash, so entries that were never
    // hashed are found too. The cost grows with the length of the list.
    for (vuq_file_entry *e = vuq_list_getFirstFile(pList); e; e = vuq_list_getNextFile(pList)) {
        if (vuq_list_sameName(e, pEntry)) {
            // The action becomes KEEP whatever the new entry asks for, unlike in addToFileList,
            // where the new entry's action is taken over. The return leaves the cursor on this
            // entry.
            e->action = VUQ_ACTION_KEEP;
            vuq_trace(4, "vuq_list_mixToFileList - finished\n");
            return;
        }
    }
    // An entry without a name equals none in the walk and so arrives here, where it is reported
    // and not appended.
    vuq_list_addToFileList(pList, pEntry);
    vuq_trace(4, "vuq_list_mixToFileList - finished\n");
}

void vuq_list_excludeFileMask(vuq_file_list *pList, const char *mask)
{
    vuq_trace(4, "vuq_list_excludeFileMask - startup\n");
    if (!pList) {
        fputs("vuq_list_excludeFileMask: Error: cannot work with a null pointer\n", stdout);
        fflush(stdout);
        return;
    }
    if (mask) {
        for (vuq_file_entry *e = vuq_list_getFirstFile(pList); e; e = vuq_list_getNextFile(pList)) {
            // Entries that have only the UTF-8 name are passed over and keep their action.
            if (!e->filenameExt)
                continue;
            if (vuq_getDebugLevel() > 7)
                printf("vuq_list_excludeFileMask: checking '%s' against mask '%s'\n", e->filenameExt, mask);
            // Only a result of exactly 1 counts as a match; entries that do not match keep the
            // action they had.
            if (vuq_osdep_matchFilename(mask, e->filenameExt) == 1) {
                e->action = VUQ_ACTION_IGNORE;
                if (vuq_getDebugLevel() > 7)
                    printf("vuq_list_excludeFileMask: --> ignore '%s'\n", e->filenameExt);
            }
        }
    }
    vuq_trace(4, "vuq_list_excludeFileMask - finished\n");
}

uint32_t vuq_list_getFileCount(vuq_file_list *pList)
{
    vuq_trace(4, "vuq_list_getFileCount - startup\n");
    if (!pList) {
        fputs("vuq_list_getFileCount: Error: cannot work with a null pointer\n", stdout);
        fflush(stdout);
        return 0;
    }
    vuq_trace(4, "vuq_list_getFileCount - finished\n");
    return pList->fileCount;
}

vuq_file_entry *vuq_list_getFirstFile(vuq_file_list *pList)
{
    vuq_trace(5, "vuq_list_getFirstFile - startup\n");
    if (!pList) {
        fputs("vuq_list_getFirstFile: Error: cannot work with a null pointer\n", stdout);
        fflush(stdout);
        return nullptr;
    }
    // A list has this one cursor. Starting a second walk inside a running one moves the outer
    // walk's position as well.
    pList->pCurrFile = pList->pFirstFile;
    vuq_trace(5, "vuq_list_getFirstFile - finished\n");
    return pList->pCurrFile;
}

vuq_file_entry *vuq_list_getNextFile(vuq_file_list *pList)
{
    vuq_trace(5, "vuq_list_getNextFile - startup\n");
    if (!pList) {
        fputs("vuq_list_getNextFile: Error: cannot work with a null pointer\n", stdout);
        fflush(stdout);
        return nullptr;
    }
    // Past the last entry the cursor is none and stays so, which lets callers ask again without
    // harm until a new walk is started.
    if (pList->pCurrFile)
        pList->pCurrFile = pList->pCurrFile->pNextFile;
    vuq_trace(5, "vuq_list_getNextFile - finished\n");
    return pList->pCurrFile;
}

vuq_file_entry *vuq_list_getLastFile(vuq_file_list *pList)
{
    vuq_trace(5, "vuq_list_getLastFile - startup\n");
    if (!pList) {
        fputs("vuq_list_getLastFile: Error: cannot work with a null pointer\n", stdout);
        fflush(stdout);
        return nullptr;
    }
    pList->pCurrFile = pList->pLastFile;
    vuq_trace(5, "vuq_list_getLastFile - finished\n");
    return pList->pCurrFile;
}

void vuq_list_initFileMaskList(vuq_filemask_list *pMasks)
{
    vuq_trace(4, "vuq_list_initFileMaskList - startup\n");
    if (!pMasks) {
        fputs("vuq_list_initFileMaskList: Error: couldn't init a null pointer\n", stdout);
        fflush(stdout);
        return;
    }
    pMasks->maskCount = 0;
    // 0 means that the whole mask is a pattern, the default for every slot. maskModes needs no
    // clearing, as it is read only below maskCount.
    memset(pMasks->maskLiteral, 0, sizeof pMasks->maskLiteral);
    // One block for all slots, addressed as an array of fixed-length texts. Zero filling makes an
    // unused slot read as an empty text.
    pMasks->masks = static_cast<char (*)[VUQ_MASKLEN]>(calloc(VUQ_MAXMASKS, VUQ_MASKLEN));
    if (!pMasks->masks)
        vuq_outOfMemory("vuq_list_initFileMaskList: Error: couldn't allocate memory for file mask list\n");
    vuq_trace(4, "vuq_list_initFileMaskList - finished\n");
}

int vuq_list_addToFileMaskList(vuq_filemask_list *pMasks, const char *mask, char mode)
{
    vuq_trace(4, "vuq_list_addToFileMaskList - startup\n");
    if (!pMasks || !pMasks->masks || !mask) {
        fputs("vuq_list_addToFileMaskList: Error: cannot work with a null pointer\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (pMasks->maskCount >= VUQ_MAXMASKS) {
        printf("\nWarning: Maximum of %d filemasks reached. Ignoring '%s'\n", VUQ_MAXMASKS, mask);
        fflush(stdout);
        return VUQ_MSG_NOTOK;
    }
    // A cut mask would select other files than the one typed: refuse it instead.
    if (strlen(mask) >= size_t(VUQ_MASKLEN)) {
        printf("\nWarning: file mask longer than %d characters. Ignoring '%s'\n", VUQ_MASKLEN - 1, mask);
        fflush(stdout);
        return VUQ_MSG_NOTOK;
    }
    // maskLiteral of this slot is not touched here, so it keeps the 0 of the initialisation unless
    // it is set elsewhere.
    pMasks->maskModes[pMasks->maskCount] = mode;
    // The length test above leaves room for the terminating zero, which is copied along.
    memcpy(pMasks->masks[pMasks->maskCount], mask, strlen(mask) + 1);
    if (vuq_getDebugLevel() > 6)
        printf("vuq_list_addToFileMaskList: added new mask '%s' as list member no %d\n", mask, pMasks->maskCount);
    // Raised last, since the count is what makes the slot visible to vuq_list_checkWithFileMask.
    pMasks->maskCount++;
    vuq_trace(4, "vuq_list_addToFileMaskList - finished\n");
    return VUQ_MSG_OK;
}

uint16_t vuq_list_getFileMaskCount(vuq_filemask_list *pMasks)
{
    vuq_trace(4, "vuq_list_getFileMaskCount - startup\n");
    if (!pMasks) {
        fputs("vuq_list_getFileMaskCount: Error: cannot work with a null pointer\n", stdout);
        fflush(stdout);
        return 0;
    }
    vuq_trace(4, "vuq_list_getFileMaskCount - finished\n");
    return pMasks->maskCount;
}

namespace {

// Tests the index against the capacity, not against maskCount, so unused slots may be asked for.
// Both getters rely on it before they index the arrays.
bool maskIndexOk(vuq_filemask_list *pMasks, uint16_t index)
{
    if (!pMasks || !pMasks->masks) {
        fputs("vuq_list_getFileMask: Error: cannot work with a null pointer\n", stdout);
        fflush(stdout);
        return false;
    }
    if (index >= VUQ_MAXMASKS) {
        printf("vuq_list_getFileMask: Error: index (%u) out of range (0..%d)\n", index, VUQ_MAXMASKS - 1);
        fflush(stdout);
        return false;
    }
    return true;
}

} // namespace

const char *vuq_list_getFileMask(vuq_filemask_list *pMasks, uint16_t index)
{
    vuq_trace(4, "vuq_list_getFileMask - startup\n");
    if (!maskIndexOk(pMasks, index))
        return nullptr;
    vuq_trace(4, "vuq_list_getFileMask - finished\n");
    // Points into the list's own storage, so the text lasts only as long as the list's masks do.
    return pMasks->masks[index];
}

char vuq_list_getFileMaskMode(vuq_filemask_list *pMasks, uint16_t index)
{
    vuq_trace(4, "vuq_list_getFileMask - startup\n");
    if (!maskIndexOk(pMasks, index))
        return 0;
    vuq_trace(4, "vuq_list_getFileMask - finished\n");
    // Slots from maskCount on have had no mode stored, so their content is not read.
    return index < pMasks->maskCount ? pMasks->maskModes[index] : 0;
}

bool vuq_list_maskMatches(const char *mask, uint16_t literal, const char *name)
{
    // Compared with exact case, unlike the wildcard matching.
    if (literal == VUQ_MASK_LITERAL)
        return strcmp(mask, name) == 0;
    // For the mask "src/" n becomes 3: "src/a.c" matches, while "srcx/a.c" and "src" itself do
    // not, because a '/' must follow. An empty mask or a lone "/" leaves n at 0 and matches
    // nothing.
    if (literal == VUQ_MASK_SUBTREE) {
        size_t n = strlen(mask);
        if (n > 0 && mask[n - 1] == '/')
            n--;
        // name[n] may be read only because strncmp has found n equal characters first, so the name
        // is at least that long.
        return n > 0 && strncmp(mask, name, n) == 0 && name[n] == '/';
    }
    if (literal != 0)
        return strncmp(mask, name, literal) == 0 && vuq_osdep_matchFilename(mask + literal, name + literal) == 1;
    return vuq_osdep_matchFilename(mask, name) == 1;
}

void vuq_list_checkWithFileMask(vuq_file_entry *pEntry, vuq_filemask_list *pMasks)
{
    vuq_trace(5, "vuq_list_checkWithFileMask - startup\n");
    if (!pEntry || !pEntry->filenameExt) {
        fputs("vuq_list_checkWithFileMask: Error: cannot work with a null file entry\n", stdout);
        fflush(stdout);
        return;
    }
    if (pMasks) {
        // There is no early exit on a match, which is how the last one wins: for "test.c", include
        // "*.c" followed by exclude "test*" ends in ignore, and the reverse order ends in extract.
        for (uint16_t i = 0; i < vuq_list_getFileMaskCount(pMasks); ++i) {
            const char *mask = vuq_list_getFileMask(pMasks, i);
            const char mode = vuq_list_getFileMaskMode(pMasks, i);
            if (!mask)
                break;
            if (vuq_getDebugLevel() > 7)
                printf("vuq_list_checkWithFileMask: checking '%s' with include mask '%s' [%d:%c]\n",
                       pEntry->filenameExt, mask, i, mode);
            if (!vuq_list_maskMatches(mask, pMasks->maskLiteral[i], pEntry->filenameExt))
                continue;
            // Mode letters and action letters cross over: mode 'I' leads to the action written
            // 'X', and mode 'X' to the one written 'I'. Use the constants here, not the letters.
            if (mode == 'I')
                pEntry->action = VUQ_ACTION_EXTRACT;
            else if (mode == 'X')
                pEntry->action = VUQ_ACTION_IGNORE;
            else {
                // An unknown mode leaves the action as it was, and the remaining masks are still
                // tried.
                fprintf(stderr, "vuq_list_checkWithFileMask: unknown file mask mode %c\n", mode);
                fflush(stderr);
            }
        }
    }
    if (vuq_getDebugLevel() > 6)
        printf("vuq_list_checkWithFileMask: result of check of '%s': '%s'\n", pEntry->filenameExt,
               pEntry->action == VUQ_ACTION_EXTRACT ? "extract" : "ignore");
    vuq_trace(5, "vuq_list_checkWithFileMask - finished\n");
}
