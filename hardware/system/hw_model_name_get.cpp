/*
 * Reads the first line of the hardware version file into the caller's buffer and cuts it at the
 * first "-j", so "AB-j1" becomes "AB".
 */
#include "hardware/system/system.h"

#include <cstdio>
#include <cstring>

int ORBAHWModelNameGet(char *buf, int len)
{
    if (nullptr == buf || 0 >= len) {
        return -1;
    }
    memset(buf, 0, len);
    FILE *fp = fopen(ORBA_HW_VERSION_FILE, "re");
    if (nullptr == fp) {
        return -1;
    }
    char *line = fgets(buf, len, fp);
    fclose(fp);
    if (nullptr == line || '\0' == buf[0]) {
        return -1;
    }
    if (char *suffix = strstr(buf, "-j")) {
        *suffix = '\0';
    }
    return 0;
}
