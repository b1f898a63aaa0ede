; The Windows installer of Pump Control, made by tools/build-windows.sh with Debian's makensis:
;   makensis -DVERSION=1.0 -DSTAGE=<folder of the programs> -DFILES=<files.nsh> -DOUTFILE=<exe>
; FILES names the generated lists of what is installed (install-files.nsh, uninstall-files.nsh),
; so that the uninstaller removes exactly what was put there and nothing the operator added.
;
; It installs for all users into Program Files: the programs with Qt's libraries, a Start-menu
; entry, an entry in Windows' list of programs with its uninstaller, .ssc files opening in the
; program's script editor, and, if asked, a desktop shortcut and dosix-run on the PATH.
; Silent: Setup.exe /S [/DESKTOP] [/PATH] [/D=folder]. The operator's settings
; (HKEY_CURRENT_USER\Software\Vantisk\Morrel-Dosix) and records are theirs: never touched.

Unicode true
; A 64-bit installer for the 64-bit programs (and for Windows or Wine without 32-bit support).
Target amd64-unicode
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "StrFunc.nsh"
!include "WinMessages.nsh"
!include "x64.nsh"

${StrStr}
${UnStrRep}

!define PRODUCT "Pump Control"
!define PUBLISHER "Vantisk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\PumpControl"
!define INSTALL_KEY "Software\Vantisk\Pump Control"
!define SCRIPT_CLASS "CalderDosixXE.Script"
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${INSTALL_KEY}" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
VIProductVersion "${VERSION}.0.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${STAGE}/calderdosixxe.ico"
!define MUI_UNICON "${STAGE}/calderdosixxe.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\CalderDosixXE.exe"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "${PRODUCT}" SectionProgram
    SectionIn RO
    SetShellVarContext all
    SetOutPath "$INSTDIR"
    !include "${FILES}/install-files.nsh"
    WriteUninstaller "$INSTDIR\Uninstall.exe"
    WriteRegStr HKLM "${INSTALL_KEY}" "InstallDir" "$INSTDIR"

    CreateDirectory "$SMPROGRAMS\${PRODUCT}"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\CalderDosixXE.exe"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\Uninstall.exe"

    ; Windows' list of programs.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\CalderDosixXE.exe,0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

    ; A script file opens in the program's script editor.
    WriteRegStr HKLM "Software\Classes\.ssc" "" "${SCRIPT_CLASS}"
    WriteRegStr HKLM "Software\Classes\${SCRIPT_CLASS}" "" "Pump script"
    WriteRegStr HKLM "Software\Classes\${SCRIPT_CLASS}\DefaultIcon" "" "$INSTDIR\CalderDosixXE.exe,0"
    WriteRegStr HKLM "Software\Classes\${SCRIPT_CLASS}\shell\open\command" "" \
        '"$INSTDIR\CalderDosixXE.exe" --edit "%1"'
    System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd

Section /o "Desktop shortcut" SectionDesktop
    SetShellVarContext all
    CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\CalderDosixXE.exe"
SectionEnd

Section /o "dosix-run on the PATH" SectionPath
    ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
    ${StrStr} $1 "$0;" "$INSTDIR;"
    ${If} $1 == ""
        ${If} $0 == ""
            WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$INSTDIR"
        ${Else}
            WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$0;$INSTDIR"
        ${EndIf}
        WriteRegDWORD HKLM "${INSTALL_KEY}" "OnPath" 1
        SendMessage ${HWND_BROADCAST} ${WM_WININICHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}
SectionEnd

Function .onInit
    SetRegView 64
    ; A silent install takes the choices from its command line.
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/DESKTOP" $1
    ${IfNot} ${Errors}
        SectionSetFlags ${SectionDesktop} ${SF_SELECTED}
    ${EndIf}
    ClearErrors
    ${GetOptions} $0 "/PATH" $1
    ${IfNot} ${Errors}
        SectionSetFlags ${SectionPath} ${SF_SELECTED}
    ${EndIf}
FunctionEnd

Function un.onInit
    SetRegView 64
FunctionEnd

Section "Uninstall"
    SetShellVarContext all
    ReadRegDWORD $0 HKLM "${INSTALL_KEY}" "OnPath"
    ${If} $0 == 1
        ReadRegStr $1 HKLM "${ENVIRONMENT_KEY}" "Path"
        ${UnStrRep} $1 "$1" ";$INSTDIR" ""
        ${UnStrRep} $1 "$1" "$INSTDIR;" ""
        ${If} $1 == "$INSTDIR"
            StrCpy $1 ""
        ${EndIf}
        WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$1"
        SendMessage ${HWND_BROADCAST} ${WM_WININICHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}

    Delete "$DESKTOP\${PRODUCT}.lnk"
    Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
    Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
    RMDir "$SMPROGRAMS\${PRODUCT}"

    ; Only an association that is still ours.
    ReadRegStr $0 HKLM "Software\Classes\.ssc" ""
    ${If} $0 == "${SCRIPT_CLASS}"
        DeleteRegKey HKLM "Software\Classes\.ssc"
    ${EndIf}
    DeleteRegKey HKLM "Software\Classes\${SCRIPT_CLASS}"
    System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'

    !include "${FILES}/uninstall-files.nsh"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    DeleteRegKey HKLM "${INSTALL_KEY}"
    DeleteRegKey /ifempty HKLM "Software\Vantisk"
SectionEnd
