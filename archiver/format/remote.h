#pragma once
// Recognition of remote archive names.
//
// A name is remote when it contains ':', the first ':' is not its first
// character, and no '/' comes before that first ':'.  ./host:file, :file and
// dir/host:file are local.  Remote archives are not served yet: opening one
// fails with EOPNOTSUPP.

// The colon rule alone.
bool name_is_remote(const char* name);

// The colon rule, unless --force-local is in effect.
bool archive_is_remote(const char* name);
