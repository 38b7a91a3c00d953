// Resource identifiers of Varnoq.exe (resources/varnoq.rc), shared with the
// Win32 front end (app/ui/win32). Plain #defines: windres reads this too.
// The two signature resources are named by strings ("IDR_EXZIP" of type
// "ExZip", "IDR_EXZIP1" of type "ExZip1"), so they have no number here.
#pragma once

// Dialog templates
#define IDD_ABOUTBOX        100
#define IDD_TROVEL_DIALOG   102
#define IDD_DUTY_ASSERT     130

// Strings
#define IDS_ABOUTBOX        101

// Icon group and bitmaps
#define IDR_MAINFRAME       128
#define IDB_ABOUT_PICTURE   129
#define IDB_BLINK_FRAME1    131
#define IDB_BLINK_FRAME2    132
#define IDB_BLINK_FRAME3    133
#define IDB_BLINK_FRAME4    134
#define IDB_BLINK_FRAME5    135
#define IDB_BANNER          137

// Main window (template 102)
#define IDC_RESULT_LIST     1001
#define IDC_SCAN            1002
#define IDC_STOP            1003
#define IDC_ABOUT           1004
#define IDC_STATUS_LABEL    1005
#define IDC_CURRENT_FILE    1006
#define IDC_STATUS          1010

// About dialog (template 100)
#define IDC_ABOUT_PRODUCT   1005
#define IDC_ABOUT_NOTICE    1006
#define IDC_ABOUT_PICTURE   1013
#define IDC_SUPPORT_LABEL   1014
#define IDC_SAMPLE_LABEL    1015
#define IDC_SITE_LABEL      1016
#define IDC_SUPPORT_MAILBOX 1017
#define IDC_SAMPLE_MAILBOX  1018
#define IDC_SITE_LINK       1020

// Statement dialog (template 130)
#define IDC_DUTY_HEADING    1005
#define IDC_DUTY_TEXT       1006
#define IDC_DUTY_GIVE_UP    1021
#define IDC_DUTY_AGREE      1022

// The system-menu command of the About item.
#define IDM_ABOUTBOX        0x0010

#ifndef IDC_STATIC
#define IDC_STATIC          (-1)
#endif
