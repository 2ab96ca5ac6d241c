// What the create, derive and delete files of the object-version manager
// share: name parts, type methods, type attributes and the guarded steps.
#pragma once
#include <string>
#include <vector>

#include "cvm.h"
#include "dval.h"
#include "interp.h"
#include "mtx.h"

namespace cvc {

// The four name parts of a new version, copied so that no later call can
// overwrite them, with the named arguments of the security check.
struct Parts {
    std::string text[4];
    char *values[5];
    // 0 when a part is nil (message 7210 pushed).
    int set(const char *subsystem, const char *cvtype, const char *name, const char *version);
    // The data-base layer's part check of each part (its own messages).
    int valid() const;
};
// The argument names of the security check of cv_create.
char **part_names(void);
// 1 unless ZEM_LONGCVS is set: the public operations check the parts.
int check_long_parts(void);

// The session user, who owns new versions; 0 with a message when empty.
int session_user(std::string *user);

// A temporary memory context, closed at the end of the scope.
struct TempMtx {
    MTXID id;
    TempMtx();
    ~TempMtx();
    TempMtx(const TempMtx &) = delete;
    TempMtx &operator=(const TempMtx &) = delete;
};

// Argument lists of the type methods; nil when one cannot be made.
idrargs *new_args(MTXID mtx);

// A boolean type method looked up on obj: 1 passes (absent, or it answered
// TRUE), 0 fails (a failed lookup, a failed run, FALSE or another result).
int bool_method(CVID obj, const char *name, idrargs *args, MTXID mtx);
// A type method answering an object version: 1 ran (*result set), 0 absent,
// -1 failed (7207 for a result of another type).
int cv_method(CVID obj, const char *name, idrargs *args, MTXID mtx, CVID *result);

// The type object named cvtype in the model's list cvtypes: the id, 0 with
// 7208 when there is none, all ones on failure.
CVID find_type(CVID model, const char *cvtype);
// The type object of an existing version: its id, 0 with 7208 when none,
// all ones on failure.
CVID type_of(CVID cvid);

// An attribute value of a type object (along its super types), read without
// checks or evaluation, decoded in mtx: 1 read, 0 no such attribute, -2 the
// read failed.
int type_value(CVID type, const char *attribute, MTXID mtx, DVAL *value);
// A string attribute of a type object, read as type_value:
// 1 the text, 0 void (no such attribute), -1 a value of another type, -2 the
// read failed.
int type_text(CVID type, const char *attribute, std::string *text);
// A name list of a type object (one name per line, empty lines skipped):
// 1 with the names (none for a void value or a failed read; 7211 for a
// value that is not a string), 0 for a list over its bounds (7221).
int type_list(CVID type, const char *attribute, std::vector<std::string> *names);
// The default status of a type applied to cvid: 1 done or none to apply, 0
// failed (7206 for a value that is not a string).
int apply_dflt_status(CVID type, CVID cvid);

// The object's own stored attributes that are not built-in, in mtx order;
// 0 when they cannot be read.
int own_attrs(CVID cvid, std::vector<std::string> *names);
// The attribute copy of the attribute manager for the names (none: 1).
int copy_attrs(CVID source, const std::vector<std::string> &names, CVID target);
// 1 when name is one of the list.
int listed(const std::vector<std::string> &list, const std::string &name);

// The full delete run after a failed post step: the type's delete method or
// the default, audited, without access or security check. A failure pushes
// a message naming the object left behind.
void delete_left_over(CVID cvid);
// The binding-site steps, through the binding-site manager's point.
int copy_bsites(CVID source, CVID target, int full);
int delete_bsites(CVID cvid);

// 1 when no version has the four parts; 0 on a failed lookup or with 7205.
int is_new(const Parts &p);
// The start both defaults share: the parts (always checked), the object
// they start from set, the session user; the transaction handle or 0.
int start_default(Parts *p, const char *subsystem, const char *cvtype, const char *name, const char *version,
                  CVID from, std::string *user);
// Inserts the new version's row with status 225, created now.
CVID insert_row(const Parts &p, const std::string &user, int is_asm, int is_model, int is_product, CVID type,
                CVID model, const char *release);
// Cancels the transaction of handle and answers 0.
int cancel(int handle);

}  // namespace cvc
