{ PkMifare232 for Delphi and Free Pascal (-Mdelphi): the library's 14
  functions and its handle functions (pkm_*), declared as its C header has
  them.

  uint8_t -> Byte, int32_t -> Integer (32 bits in Delphi and in FPC's Delphi
  mode), uint8_t* -> PByte, int32_t* -> PInteger; for the handles
  pkm_reader* -> Pointer, pkm_reader** -> PPointer, char* -> PAnsiChar,
  size_t -> NativeUInt. Pass a buffer as
  @Buf[0] (or PByte(@Buf)) and pLen as @Len. Buffers must have the size the
  header gives: 6 bytes for every key and password, 3 for pVer, 1 for pState
  and pType, 8 for pInfo, 90 for the pData of Pelk_232_readcard whatever is
  wanted, nLen for the pData of Pelk_232_writecard.

  Every function returns a result code: 0 is success; 1, 2, 3, 4, 6, 7 and
  255 are the library's own (PKM_RESULT_* below); any other value, from the
  status-returning commands (changedvpwd, getcardtype, changepwd,
  writecard, readcard), is the reader's status byte. A readcard result of 0
  means the reader accepted the request: check that Len came back as
  wanted. A getcardtype result of 0 may come with outputs unwritten (a
  status-only reply): fill them before the call and check.

  Windows: a 32-bit program needs the x86 PkMifare232.dll (its functions are
  stdcall), a 64-bit one the x64 DLL (one convention; stdcall is ignored).
  Linux (Free Pascal, x86-64): the runtime package's libPkMifare232.so.1. }
unit PkMifare232;

interface

const
{$IFDEF MSWINDOWS}
  PkMifare232Library = 'PkMifare232.dll';
{$ELSE}
  PkMifare232Library = 'libPkMifare232.so.1';
{$ENDIF}

  PKM_RESULT_OK = 0;
  PKM_RESULT_NOT_OPEN = 1;
  PKM_RESULT_BAD_REPLY = 2;
  PKM_RESULT_WRITE_FAILED = 3;
  PKM_RESULT_NO_ANSWER = 4;
  PKM_RESULT_BAD_ANSWER = 6;
  PKM_RESULT_BAD_ARGUMENTS = 7;
  PKM_RESULT_REFUSED = 255;

  PKM_KEY_A = 0;
  PKM_KEY_B = 4;

  PKM_KEY_SIZE = 6;
  PKM_VERSION_SIZE = 3;
  PKM_CARD_INFO_SIZE = 8;
  PKM_BLOCK_SIZE = 16;
  PKM_MAX_BLOCKS = 3;
  PKM_READ_BUFFER = 90;

function Pelk_232_opencom(nPort: Integer): Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_opencom';
function Pelk_232_closecom: Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_closecom';
function Pelk_232_resetdv: Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_resetdv';
function Pelk_232_getdvver(pVer: PByte): Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_getdvver';
function Pelk_232_getdvstate(pState: PByte): Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_getdvstate';
function Pelk_232_lightbeepdv(bFlag, nA, nB: Integer): Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_lightbeepdv';
function Pelk_232_sleepdv(bFlag: Integer): Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_sleepdv';
function Pelk_232_logondv(pPwd: PByte): Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_logondv';
function Pelk_232_initdvpwd(pPwd: PByte): Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_initdvpwd';
function Pelk_232_changedvpwd(pOld, pNew: PByte): Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_changedvpwd';
function Pelk_232_getcardtype(nMode: Integer; pType, pInfo: PByte): Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_getcardtype';
function Pelk_232_readcard(nAddr, nBlocks, nOffset, nKeyMode: Integer; pKey: PByte;
  pLen: PInteger; pData: PByte): Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_readcard';
function Pelk_232_writecard(nAddr, nBlocks, nOffset, nKeyMode: Integer; pKey: PByte;
  nLen: Integer; pData: PByte): Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_writecard';
function Pelk_232_changepwd(nAddr, nMode: Integer; pOld, pNew: PByte): Byte;
  stdcall; external PkMifare232Library name 'Pelk_232_changepwd';

{ Several readers: handles (see the header's "Several readers: handles").
  A handle is a Pointer; pkm_open takes a port number as text ('3'), a
  device path or a port name ('COM12'), and on failure pkm_last_error says
  what was tried. Each pkm_<name> is Pelk_232_<name> on a handle. }
function pkm_version: PAnsiChar;
  stdcall; external PkMifare232Library name 'pkm_version';
function pkm_open(pPort: PAnsiChar; ppReader: PPointer): Byte;
  stdcall; external PkMifare232Library name 'pkm_open';
function pkm_reopen(pReader: Pointer; pPort: PAnsiChar): Byte;
  stdcall; external PkMifare232Library name 'pkm_reopen';
function pkm_close(pReader: Pointer): Byte;
  stdcall; external PkMifare232Library name 'pkm_close';
procedure pkm_free(pReader: Pointer);
  stdcall; external PkMifare232Library name 'pkm_free';
function pkm_default: Pointer;
  stdcall; external PkMifare232Library name 'pkm_default';
function pkm_last_error(pBuf: PAnsiChar; nLen: NativeUInt): NativeUInt;
  stdcall; external PkMifare232Library name 'pkm_last_error';
function pkm_device(pReader: Pointer; pBuf: PAnsiChar; nLen: NativeUInt): NativeUInt;
  stdcall; external PkMifare232Library name 'pkm_device';
function pkm_opencom(pReader: Pointer; nPort: Integer): Byte;
  stdcall; external PkMifare232Library name 'pkm_opencom';
function pkm_closecom(pReader: Pointer): Byte;
  stdcall; external PkMifare232Library name 'pkm_closecom';
function pkm_resetdv(pReader: Pointer): Byte;
  stdcall; external PkMifare232Library name 'pkm_resetdv';
function pkm_getdvver(pReader: Pointer; pVer: PByte): Byte;
  stdcall; external PkMifare232Library name 'pkm_getdvver';
function pkm_getdvstate(pReader: Pointer; pState: PByte): Byte;
  stdcall; external PkMifare232Library name 'pkm_getdvstate';
function pkm_lightbeepdv(pReader: Pointer; bFlag, nA, nB: Integer): Byte;
  stdcall; external PkMifare232Library name 'pkm_lightbeepdv';
function pkm_sleepdv(pReader: Pointer; bFlag: Integer): Byte;
  stdcall; external PkMifare232Library name 'pkm_sleepdv';
function pkm_logondv(pReader: Pointer; pPwd: PByte): Byte;
  stdcall; external PkMifare232Library name 'pkm_logondv';
function pkm_initdvpwd(pReader: Pointer; pPwd: PByte): Byte;
  stdcall; external PkMifare232Library name 'pkm_initdvpwd';
function pkm_changedvpwd(pReader: Pointer; pOld, pNew: PByte): Byte;
  stdcall; external PkMifare232Library name 'pkm_changedvpwd';
function pkm_getcardtype(pReader: Pointer; nMode: Integer; pType, pInfo: PByte): Byte;
  stdcall; external PkMifare232Library name 'pkm_getcardtype';
function pkm_readcard(pReader: Pointer; nAddr, nBlocks, nOffset, nKeyMode: Integer;
  pKey: PByte; pLen: PInteger; pData: PByte): Byte;
  stdcall; external PkMifare232Library name 'pkm_readcard';
function pkm_writecard(pReader: Pointer; nAddr, nBlocks, nOffset, nKeyMode: Integer;
  pKey: PByte; nLen: Integer; pData: PByte): Byte;
  stdcall; external PkMifare232Library name 'pkm_writecard';
function pkm_changepwd(pReader: Pointer; nAddr, nMode: Integer; pOld, pNew: PByte): Byte;
  stdcall; external PkMifare232Library name 'pkm_changepwd';

implementation

end.
