/* The licence agreement that Vorp shows: the title line and the 24 lines of
   the dialog, each with its control identifier and its y position in dialog
   units. The Windows resource script builds its static controls from this
   list and the terminal version prints it, so the wording lives only here.
   Lines 105, 109, 112 and 117 hold two blanks and separate the paragraphs;
   line 109 sits one unit lower than the even step of 8 would put it.
   Plain C preprocessor only: the resource compiler reads this file too. */
#ifndef VORP_AGREEMENT_H
#define VORP_AGREEMENT_H

#define VORP_AGREEMENT_TITLE "zeb32 Licence Agreement"

/* X(identifier, y, text) */
#define VORP_AGREEMENT_LINES(X) \
    X(101, 34, "Please read this agreement before you install zeb32. Choose ACCEPT to agree") \
    X(102, 42, "to its terms and start the setup program, or REJECT to leave without") \
    X(103, 50, "installing anything. If you install or use zeb32, you accept these terms;") \
    X(104, 58, "if you do not accept them, do not install or use it.") \
    X(105, 66, "  ") \
    X(106, 74, "1. Use. You may install zeb32 on any number of computers and use it to build") \
    X(107, 82, "and run applications of your own, and you may ship ZEB32.DLL or libzeb32.so") \
    X(108, 90, "unchanged with them, provided that a copy of this agreement goes with them.") \
    X(109, 99, "  ") \
    X(110, 106, "2. Ownership. zeb32 is licensed to you, not sold. Its authors keep every") \
    X(111, 114, "right that this agreement does not grant to you in plain words.") \
    X(112, 122, "  ") \
    X(113, 130, "3. No warranty. zeb32 is provided as it is, without warranty of any kind,") \
    X(114, 138, "express or implied, including fitness for a particular purpose. The whole") \
    X(115, 146, "risk as to its quality and performance is yours. Some places do not allow") \
    X(116, 154, "these exclusions, so they may not all apply to you.") \
    X(117, 162, "  ") \
    X(118, 170, "4. Limitation of liability. The authors of zeb32 are not liable for any") \
    X(119, 178, "damage that arises from its use or from being unable to use it, including") \
    X(120, 186, "lost data or profits, even if they were told that such damage was possible.") \
    X(121, 194, "5. Termination. This licence ends by itself if you break its terms; you must") \
    X(122, 202, "then remove every copy of zeb32 that you hold. New versions may come with") \
    X(123, 210, "terms of their own, which replace these for them.") \
    X(124, 218, "Choose ACCEPT only if you have read this agreement and agree to its terms.")

#endif
