// eas.cpp -- extended attributes as extra data of type 0x0009: read from a file, written back
//
// The stored payload is a full extended attribute list in the layout archives have always used:
// a 32-bit total length that counts itself, then one record per attribute:
//   0 offset of the next record (4; 0 in the last)  4 flags (1)  5 name length (1)
//   6 value length (2)  8 name and a zero byte  8 + name length + 1 value bytes
// each record but the last padded to a multiple of 4, all numbers little-endian. On Linux each
// attribute NAME is the xattr "user.NAME" with its value bytes unchanged; other namespaces are
// not read. A file system without xattrs means "no extended attributes".

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/alloc.h"
#include "engine/extradata.h"
#include "engine/fileentry.h"
#include "engine/util.h"
#include "platform/os2/host.h"
#include "platform/os2/os2.h"
#include "platform/os2/paths.h"
#include "platform/osdep.h"

namespace {

constexpr uint32_t LIST_HEAD = 4;     // the total length in front of the records
constexpr uint32_t RECORD_HEAD = 8;   // offset, flags, name length, value length
constexpr uint32_t MAX_LIST = 65535;  // the stored length has 16 bits
constexpr uint32_t MAX_NAME = 255;    // the name length has 8 bits
constexpr uint32_t MAX_VALUE = 65535; // the value length has 16 bits

uint32_t recordLength(uint32_t nameLen, uint32_t valueLen)
{
    return RECORD_HEAD + nameLen + 1 + valueLen;
}

uint32_t padded(uint32_t n)
{
    return (n + 3) & ~uint32_t(3);
}

void put16(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(unsigned char *p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

uint32_t get16(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

uint32_t get32(const unsigned char *p)
{
    return get16(p) | get16(p + 2) << 16;
}

void appendNote(char *message, const char *note)
{
    if (message)
        strcat(message, note);
}

// The path with one trailing '/' dropped (the root stays itself).
std::string attributePath(const char *path)
{
    std::string p = path ? path : "";
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// Refuses attributes that the stored layout cannot hold: a cut name or value would restore as
// another attribute, so the whole set fails instead.
int checkLimits(const vuq_host_ealist &eas, const std::string &path, char *errorText,
                uint32_t *total)
{
    uint32_t sum = LIST_HEAD;
    for (uint32_t i = 0; i < eas.count; i++) {
        const vuq_host_ea &ea = eas.items[i];
        uint32_t nameLen = uint32_t(strlen(ea.name));
        if (nameLen > MAX_NAME || ea.valueLength > MAX_VALUE) {
            fprintf(stderr, "GetEAs: extended attribute '%s' of '%s' is too long to be stored "
                    "(name %lu bytes, value %lu bytes)\n", ea.name, path.c_str(),
                    (unsigned long)nameLen, (unsigned long)ea.valueLength);
            fflush(stderr);
            snprintf(errorText, 199, "GetEAs: extended attribute '%s' is too long to be stored",
                     ea.name);
            return VUQ_MSG_EXTRADATA;
        }
        uint32_t len = recordLength(nameLen, ea.valueLength);
        sum += i + 1 < eas.count ? padded(len) : len;
        if (sum > MAX_LIST) {
            fprintf(stderr, "GetEAs: the extended attributes of '%s' are too long to be stored "
                    "(more than %lu bytes)\n", path.c_str(), (unsigned long)MAX_LIST);
            fflush(stderr);
            snprintf(errorText, 199, "GetEAs: extended attributes longer than %lu bytes",
                     (unsigned long)MAX_LIST);
            return VUQ_MSG_EXTRADATA;
        }
    }
    *total = sum;
    return VUQ_MSG_OK;
}

} // namespace

// ---- reading ----

namespace {

int readEAList(int fd, const char *path, unsigned char **list, uint16_t *length, char *errorText);
int buildEAList(int rc, vuq_host_ealist &eas, const char *path, unsigned char **list,
                uint16_t *length, char *errorText);

} // namespace

// What was read ahead of the main thread for one entry: whether the file opened, and the raw
// attributes and the result of reading them. Reported only by the main thread, when it stores
// the entry's extra data (vuq_osdep_getExtraDataOf).
struct vuq_osdep_eas_ahead {
    int opened = 0;
    int rc = 0;
    bool changed = false; // the file was no longer what the scan saw, or changed while read
    vuq_host_ealist eas{};
};

namespace {

// The attributes of a file that a run does not read (taken over unread from the previous
// chapter) belong to the state the scan saw: read from another state, or while the file
// changed, they would be stored with data they never went with. Directories change with what
// is written into them and are not held to it.
bool changedWhileRead(const vuq_file_entry *entry, int fd, const vuq_host_status &opened)
{
    if (opened.kind != VUQ_HOST_KIND_FILE)
        return false;
    return !vuq_osdep_stillAsScanned(entry, &opened) || !vuq_osdep_unchangedSince(fd, &opened);
}

} // namespace

vuq_osdep_eas_ahead *vuq_osdep_readEAsAheadOf(int fd)
{
    auto *ahead = new vuq_osdep_eas_ahead;
    ahead->rc = vuq_host_readEAsOf(fd, &ahead->eas);
    return ahead;
}

vuq_osdep_eas_ahead *vuq_osdep_readEAsAhead(vuq_osdep_opener *opener, const vuq_file_entry *entry)
{
    int fd = -1;
    const char *reason = "";
    vuq_host_status status;
    const int opened = vuq_osdep_openScannedAt(opener, entry, 0, &fd, &reason, &status);
    if (opened != 0) {
        auto *ahead = new vuq_osdep_eas_ahead;
        ahead->opened = opened;
        return ahead;
    }
    vuq_osdep_eas_ahead *ahead = vuq_osdep_readEAsAheadOf(fd);
    ahead->changed = changedWhileRead(entry, fd, status);
    vuq_host_close(fd);
    return ahead;
}

void vuq_osdep_freeEAsAhead(vuq_osdep_eas_ahead *ahead)
{
    if (ahead == nullptr)
        return;
    vuq_host_freeEAs(&ahead->eas);
    delete ahead;
}

int GetEAs(const char *path, unsigned char **list, uint16_t *length, char *errorText)
{
    return readEAList(-1, path, list, length, errorText);
}

int GetEAsOf(int fd, const char *path, unsigned char **list, uint16_t *length, char *errorText)
{
    return readEAList(fd, path, list, length, errorText);
}

namespace {

int readEAList(int fd, const char *path, unsigned char **list, uint16_t *length, char *errorText)
{
    *length = 0;
    *list = nullptr;
    std::string p = attributePath(path);
    if (vuq_getDebugLevel() > 6) {
        printf("GetEAs: reading the extended attributes of '%s'\n", p.c_str());
        fflush(stdout);
    }
    vuq_host_ealist eas{};
    int rc = fd >= 0 ? vuq_host_readEAsOf(fd, &eas) : vuq_host_readEAs(p.c_str(), &eas);
    return buildEAList(rc, eas, path, list, length, errorText);
}

// The stored form of the attributes read (rc the result of reading them); frees them.
int buildEAList(int rc, vuq_host_ealist &eas, const char *path, unsigned char **list,
                uint16_t *length, char *errorText)
{
    *length = 0;
    *list = nullptr;
    std::string p = attributePath(path);
    if (rc == -ENOMEM) {
        fputs("GetEAs: alloc() for pDENA (EA name buffer) failed\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NOMEM;
    }
    if (rc != 0) {
        fprintf(stderr, "GetEAs: error (%s) reading the extended attributes of '%s'\n",
                vuq_host_errorText(rc), p.c_str());
        fflush(stderr);
        snprintf(errorText, 199, "GetEAs: error (%s) reading the extended attributes",
                 vuq_host_errorText(rc));
        return VUQ_MSG_EXTRADATA;
    }
    if (eas.count == 0) {
        vuq_trace(4, "GetEAs: no EAs found\n");
        return VUQ_MSG_OK;
    }
    uint32_t total = 0;
    rc = checkLimits(eas, p, errorText, &total);
    if (rc != 0) {
        vuq_host_freeEAs(&eas);
        return rc;
    }
    auto *buf = static_cast<unsigned char *>(calloc(total, 1));
    if (!buf) {
        fputs("GetEAs: alloc() for pDENA (EA name buffer) failed\n", stdout);
        fflush(stdout);
        vuq_host_freeEAs(&eas);
        return VUQ_MSG_NOMEM;
    }
    put32(buf, total);
    uint32_t pos = LIST_HEAD;
    for (uint32_t i = 0; i < eas.count; i++) {
        const vuq_host_ea &ea = eas.items[i];
        uint32_t nameLen = uint32_t(strlen(ea.name));
        uint32_t len = recordLength(nameLen, ea.valueLength);
        bool last = i + 1 == eas.count;
        if (vuq_getDebugLevel() > 6) {
            printf("GetEAs: found EA %s\n", ea.name);
            fflush(stdout);
        }
        unsigned char *rec = buf + pos;
        put32(rec, last ? 0 : padded(len));
        rec[4] = 0;
        rec[5] = uint8_t(nameLen);
        put16(rec + 6, ea.valueLength);
        memcpy(rec + RECORD_HEAD, ea.name, nameLen + 1);
        if (ea.valueLength)
            memcpy(rec + RECORD_HEAD + nameLen + 1, ea.value, ea.valueLength);
        pos += last ? len : padded(len);
    }
    vuq_host_freeEAs(&eas);
    *list = buf;
    *length = uint16_t(total);
    vuq_trace(4, "GetEAs - finished\n");
    return VUQ_MSG_OK;
}

// vuq_os2_getExtraData with what was read ahead for the entry (`ahead`, freed here): reported
// and stored as if the attributes were read now; none reads them now.
int getExtraDataWith(vuq_file_entry *entry, vuq_osdep_eas_ahead *ahead,
                     vuq_extra_header **extraHeader, vuq_block_header **firstBlock, char *message)
{
    if (firstBlock)
        *firstBlock = nullptr;
    if (extraHeader)
        *extraHeader = nullptr;
    vuq_trace(4, "vuq_os2_getExtraData - startup\n");
    if (!entry || !entry->filenameExt) {
        fputs("vuq_os2_getExtraData: cannot work with a NULL file entry\n", stdout);
        fflush(stdout);
        vuq_osdep_freeEAsAhead(ahead);
        return VUQ_MSG_NULL;
    }
    const char *ext = vuq_osdep_makeExtFileName(entry->filenameExt);
    std::string path = ext ? ext : entry->filenameExt;
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_os2_getExtraData: calling GetEAs() for '%s'\n", path.c_str());
        fflush(stdout);
    }
    char errorText[200] = "";
    unsigned char *list = nullptr;
    uint16_t length = 0;
    // Read through a descriptor of the file the scan saw, never through a link swapped in since.
    int fd = -1;
    const char *reason = "";
    int result;
    if (ahead != nullptr && ahead->opened != 0) {
        // A file that could not be opened ahead is tried again here, and reported as then.
        vuq_osdep_freeEAsAhead(ahead);
        ahead = nullptr;
    }
    vuq_host_status status;
    int opened = ahead != nullptr ? 0 : vuq_osdep_openScannedAt(nullptr, entry, 0, &fd, &reason, &status);
    if (opened == 0 && ahead == nullptr) {
        result = GetEAsOf(fd, path.c_str(), &list, &length, errorText);
        if (changedWhileRead(entry, fd, status)) {
            free(list);
            list = nullptr;
            length = 0;
            errorText[0] = '\0';
            opened = VUQ_MSG_OPEN;
            reason = VUQ_OSDEP_CHANGED_TEXT;
        }
        vuq_host_close(fd);
    } else if (ahead != nullptr && ahead->changed) {
        opened = VUQ_MSG_OPEN;
        reason = VUQ_OSDEP_CHANGED_TEXT;
    }
    if (opened != 0) {
        fprintf(stderr, "GetEAs: error (%s) reading the extended attributes of '%s'\n", reason, path.c_str());
        fflush(stderr);
        snprintf(errorText, sizeof errorText, "GetEAs: error (%s) reading the extended attributes", reason);
        result = VUQ_MSG_EXTRADATA;
    } else if (ahead != nullptr) {
        if (vuq_getDebugLevel() > 6) {
            printf("GetEAs: reading the extended attributes of '%s'\n", attributePath(path.c_str()).c_str());
            fflush(stdout);
        }
        result = buildEAList(ahead->rc, ahead->eas, path.c_str(), &list, &length, errorText);
    }
    vuq_osdep_freeEAsAhead(ahead);
    if (errorText[0])
        vuq_fe_addRemark(entry, errorText);
    if (result != 0) {
        length = 0;
        appendNote(message, ", EAs failed");
    } else if (length != 0) {
        char note[200];
        snprintf(note, sizeof note, ", %db EAs", int(length));
        appendNote(message, note);
    }
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_os2_getExtraData: %d bytes EAs found\n", int(length));
        fflush(stdout);
    }
    vuq_extra_header *header = nullptr;
    if (length != 0) {
        header = static_cast<vuq_extra_header *>(
            vuq_callocOrExit(1, sizeof(vuq_extra_header), "vuq_os2_getExtraData: pExtraHea",
                             "vuq_os2_getExtraData: couldn't allocate extra data header\n"));
        header->type = VUQ_EXTRATYPE_OS2EA;
        result = vuq_fe_createBuffer2ExtraHeader(header, list, length);
        free(list);
        if (result != 0) {
            // Attributes that could not be packed are a failure of this file's extra data, not
            // a file without any: the archive run lists it.
            fprintf(stderr, "vuq_os2_getExtraData: packing the extended attributes of '%s' "
                    "failed: %s\n", path.c_str(), vuq_util_msgcode2print(result));
            fflush(stderr);
            vuq_fe_addRemark(entry, "packing the extended attributes failed");
            vuq_free(header);
            header = nullptr;
            result = VUQ_MSG_EXTRADATA;
        } else if (firstBlock) {
            *firstBlock = header->pFirstBlock;
        }
    }
    if (extraHeader)
        *extraHeader = header;
    vuq_trace(4, "vuq_os2_getExtraData - finished\n");
    return result;
}

} // namespace

int vuq_os2_getExtraData(vuq_file_entry *entry, vuq_extra_header **extraHeader, FILE *archive,
                         vuq_block_header **firstBlock, char *message)
{
    (void)archive;
    return getExtraDataWith(entry, nullptr, extraHeader, firstBlock, message);
}

int vuq_osdep_getExtraDataOf(vuq_file_entry *entry, vuq_osdep_eas_ahead *ahead,
                             vuq_block_header **firstBlock, vuq_extra_header **extraHeader,
                             FILE *archive, char *message)
{
    (void)archive;
    if (firstBlock)
        *firstBlock = nullptr;
    vuq_extra_header *header = nullptr;
    int result = getExtraDataWith(entry, ahead, &header, firstBlock, message);
    if (extraHeader)
        *extraHeader = header;
    if (entry && header && header->lenOri != 0)
        entry->flags |= VUQ_FEFLAG_EXTRADATA;
    return result;
}

int vuq_osdep_getExtraData(vuq_file_entry *entry, vuq_block_header **firstBlock,
                           vuq_extra_header **extraHeader, FILE *archive, char *message)
{
    return vuq_osdep_getExtraDataOf(entry, nullptr, firstBlock, extraHeader, archive, message);
}

// ---- writing back ----

// Parses the list by its offsets, never past min(its total length, length); every attribute is
// tried, a damaged list or a refused attribute makes the result -1.
int SetEAs(const char *path, const unsigned char *list, uint32_t length)
{
    return SetEAsOf(-1, path, list, length);
}

int SetEAsOf(int fd, const char *path, const unsigned char *list, uint32_t length)
{
    vuq_trace(4, "SetEAs - startup\n");
    std::string p = attributePath(path);
    if (!list || length < LIST_HEAD) {
        fprintf(stderr, "SetEAs: damaged extended attribute list for '%s'\n", p.c_str());
        fflush(stderr);
        return -1;
    }
    uint32_t end = get32(list);
    if (end > length)
        end = length;
    if (vuq_getDebugLevel() > 4) {
        printf("SetEAs: try to set %lu bytes EAs for '%s'\n", (unsigned long)get32(list), p.c_str());
        fflush(stdout);
    }
    int result = 0;
    uint32_t pos = LIST_HEAD;
    while (pos < end) {
        if (end - pos < RECORD_HEAD) {
            result = -1;
            fprintf(stderr, "SetEAs: damaged extended attribute list for '%s'\n", p.c_str());
            break;
        }
        const unsigned char *rec = list + pos;
        uint32_t next = get32(rec);
        uint32_t nameLen = rec[5];
        uint32_t valueLen = get16(rec + 6);
        uint32_t len = recordLength(nameLen, valueLen);
        const char *name = reinterpret_cast<const char *>(rec + RECORD_HEAD);
        // The record must lie inside the list, its name end with its zero byte and hold no other,
        // and the next record must start behind it.
        if (len > end - pos || rec[RECORD_HEAD + nameLen] != 0 || nameLen == 0 ||
            memchr(name, 0, nameLen) != nullptr || (next != 0 && next < len)) {
            result = -1;
            fprintf(stderr, "SetEAs: damaged extended attribute list for '%s'\n", p.c_str());
            break;
        }
        const unsigned char *value = rec + RECORD_HEAD + nameLen + 1;
        int rc = fd >= 0 ? vuq_host_writeEAOf(fd, name, value, valueLen)
                         : vuq_host_writeEA(p.c_str(), name, value, valueLen);
        if (rc != 0) {
            result = -1;
            fprintf(stderr, "SetEAs: cannot set extended attribute '%s' of '%s': %s\n", name,
                    p.c_str(), vuq_host_errorText(rc));
        }
        if (next == 0)
            break;
        if (next > end - pos) {
            result = -1;
            fprintf(stderr, "SetEAs: damaged extended attribute list for '%s'\n", p.c_str());
            break;
        }
        pos += next;
    }
    fflush(stderr);
    vuq_trace(4, "SetEAs - finished\n");
    return result;
}

int vuq_os2_setEAs(vuq_extra_header *header, const char *path, FILE *archive, int testMode)
{
    return vuq_os2_setEAsOf(header, -1, path, archive, testMode);
}

int vuq_os2_setEAsOf(vuq_extra_header *header, int fd, const char *path, FILE *archive, int testMode)
{
    vuq_trace(4, "vuq_os2_setEAs - startup\n");
    unsigned char *buf = nullptr;
    uint32_t length = 0;
    int result = vuq_fe_createExtraHeader2Buffer(header, &buf, &length, archive);
    if (result != 0 || length == 0) {
        printf("vuq_os2_setEAs: Error: unpacking %lu bytes EA data for '%s' failed\n",
               (unsigned long)length, path);
        fflush(stdout);
    } else {
        if (vuq_getDebugLevel() > 4) {
            printf("vuq_os2_setEAs: trying to set %lu bytes EA data for '%s'\n",
                   (unsigned long)length, path);
            fflush(stdout);
        }
        if (!testMode && SetEAsOf(fd, path, buf, length) != 0) {
            printf("vuq_os2_setEAs: Error: setting %lu bytes EA data for '%s'\n",
                   (unsigned long)length, path);
            fflush(stdout);
            result = VUQ_MSG_EXTRADATA;
        }
    }
    if (buf)
        vuq_free(buf);
    vuq_trace(4, "vuq_os2_setEAs - finished\n");
    return result;
}

int vuq_osdep_setExtraData(vuq_file_entry *entry, const char *target, FILE *archive, int testMode,
                           char *message)
{
    vuq_trace(4, "vuq_osdep_setExtraData - startup\n");
    if (!entry) {
        fputs("vuq_osdep_setExtraData: cannot work with a NULL file entry\n", stdout);
        fflush(stdout);
        return VUQ_MSG_NULL;
    }
    if (entry->noOfExtraHeaders == 0) {
        vuq_trace(4, "vuq_osdep_setExtraData - finished (nothing to do)\n");
        return VUQ_MSG_OK;
    }
    // The attributes are written through a descriptor of the entry itself, reached from the
    // target's handle without any link.
    vuq_os2_place place;
    std::string failedAt;
    int rc = vuq_os2_openPlace(entry, target, false, place, &failedAt);
    int fd = -1;
    if (rc == -VUQ_HOST_EINVAL) {
        fprintf(stderr, "vuq_osdep_setExtraData: Error: name '%s' leads outside the target "
                "directory, not restored\n", entry->filenameExt ? entry->filenameExt : "");
        fflush(stderr);
    } else if (rc != 0) {
        fprintf(stderr, "vuq_osdep_setExtraData: Error: '%s' is no directory below the "
                "target, extended attributes not restored\n", failedAt.c_str());
        fflush(stderr);
    } else {
        vuq_host_status st;
        bool isDir = (entry->attributes & VUQ_ATTR_DIRECTORY) != 0;
        fd = vuq_host_openReadAt(place.dir, place.leaf.c_str(), isDir ? 1 : 0, &st);
    }
    vuq_os2_closePlace(place);
    int result = vuq_os2_setExtraDataFd(entry, fd, place.full.c_str(), archive, testMode, message);
    if (fd >= 0)
        vuq_host_close(fd);
    return result;
}

int vuq_os2_setExtraDataFd(vuq_file_entry *entry, int fd, const char *full, FILE *archive, int testMode,
                           char *message)
{
    if (entry == nullptr || entry->noOfExtraHeaders == 0)
        return VUQ_MSG_OK;
    if (entry->lenExtra == 0) {
        fprintf(stderr, "vuq_osdep_setExtraData: internal error for '%s'\n",
                entry->filenameExt ? entry->filenameExt : "");
        fprintf(stderr, "                        length of %d extra data header is zero\n",
                int(entry->noOfExtraHeaders));
        fflush(stderr);
        return VUQ_MSG_NOTOK;
    }
    bool pathOk = fd >= 0;
    const std::string shown = full ? full : "";
    if (vuq_getDebugLevel() > 4) {
        printf("vuq_osdep_setExtraData: file '%s' has %d extra header\n", shown.c_str(),
               int(entry->noOfExtraHeaders));
        fflush(stdout);
        printf("vuq_osdep_setExtraData: first extra header at 0x%lX\n",
               (unsigned long)(uintptr_t)entry->pExtraHeader);
        fflush(stdout);
    }
    int result = VUQ_MSG_OK;
    int seen = 0;
    // One note for the entry however many headers a (damaged) record announces: the message is
    // the caller's fixed-size progress line.
    const char *note = nullptr;
    for (vuq_extra_header *h = entry->pExtraHeader; h && seen < entry->noOfExtraHeaders;
         h = h->pNext, seen++) {
        int level = vuq_getDebugLevel();
        switch (h->type) {
        case VUQ_EXTRATYPE_OS2EA: {
            int rc = pathOk ? vuq_os2_setEAsOf(h, fd, shown.c_str(), archive, testMode)
                            : VUQ_MSG_EXTRADATA;
            if (rc != 0) {
                note = ", EAs failed";
                fputs("vuq_osdep_setExtraData: error setting OS/2 EAs\n", stdout);
                fflush(stdout);
                // A later header that succeeds must not hide this failure.
                if (result == VUQ_MSG_OK)
                    result = rc;
            } else if (!note) {
                note = ", EAs ok";
            }
            break;
        }
        case VUQ_EXTRATYPE_UNIX:
            if (level > 1)
                printf("vuq_osdep_setExtraData: extra data type %d (UNIX file attributes) not "
                       "supported by current OS/2\n", int(h->type));
            break;
        case VUQ_EXTRATYPE_NTSD:
            if (level > 1)
                printf("vuq_osdep_setExtraData: extra data type %d (NT security) not supported "
                       "by current OS/2\n", int(h->type));
            break;
        case VUQ_EXTRATYPE_WIN83:
            if (level > 1)
                printf("vuq_osdep_setExtraData: extra data type %d (Win 8.3 Shortname) not "
                       "supported by current OS/2\n", int(h->type));
            break;
        default:
            if (level > 1)
                printf("vuq_osdep_setExtraData: extra data type %d not supported by current OS/2\n",
                       int(h->type));
            // No system writes a type outside the known ones: such a header is most likely a
            // damaged type field (the header check does not see a byte that stays non-zero), so
            // the user must learn that something stored with the file is not restored.
            if (h->type != VUQ_EXTRATYPE_OS2ACL) {
                fprintf(stderr, "warning: extra data of unknown type 0x%04X of '%s' not restored\n",
                        unsigned(h->type), shown.c_str());
                fflush(stderr);
            }
            break;
        }
        fflush(stdout);
    }
    if (note)
        appendNote(message, note);
    vuq_trace(4, "vuq_osdep_setExtraData - finished\n");
    return result;
}
