// Remembering the working directory to come back to it, and reading all
// entry names of a directory into one block.
#pragma once

struct saved_dir {
    int descriptor;  // open descriptor of the directory, or -1
    char *name;      // owned absolute name; stays null while a descriptor is held
};

// Opens "." as the saved directory. Returns 0, or 1 after reporting
// "cannot open current directory" with the system's text.
int saved_dir_take(saved_dir *dir);

// Changes back to the saved directory. Returns 0, or 1 after reporting
// "cannot return to <label>[ from <from_label>]" with the system's text;
// dir_label null means "saved working directory", from_label may be null.
int saved_dir_return(const saved_dir *dir, const char *dir_label, const char *from_label);

// The same without any message: 0, or 1 with errno set.
int saved_dir_return_quietly(const saved_dir *dir);

// Closes the descriptor (when not -1) and frees the name; the record is
// left as (-1, null).
void saved_dir_release(saved_dir *dir);

// The names of all entries of directory except "." and "..", each followed
// by a zero byte, in the directory stream's order, and one more zero byte
// at the end (an empty directory gives a single zero byte). The caller
// frees the block with free(). Returns null with errno set when the
// directory cannot be opened, read or closed.
char *list_directory_names(const char *directory);
