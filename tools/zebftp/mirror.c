/* Mirrors: what get -r and put -r do with the files the target has. */
#include "zebftp.h"
