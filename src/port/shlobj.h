// <shlobj.h> of the port layer: known folders and folder creation of shell.h.
#pragma once

#include "shell.h"
