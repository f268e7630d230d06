{ A card session through the PkMifare232 unit: open the port, read the
  reader's version and the card's UID, write block 4, read it back, and check
  a wrong key is refused. Exit code 0 when every step gave what it should.

    CardSession [PORT]     (default 1) }
program CardSession;

{$IFDEF MSWINDOWS}{$APPTYPE CONSOLE}{$ENDIF}

uses
  SysUtils, PkMifare232;

var
  Failures: Integer = 0;

procedure Check(const What: string; Got, Wanted: Integer);
begin
  if Got = Wanted then
    Writeln(What, ': ', Got)
  else
  begin
    Writeln(What, ': ', Got, ', wanted ', Wanted);
    Inc(Failures);
  end;
end;

function Hex(const Bytes: array of Byte; Count: Integer): string;
var
  I: Integer;
begin
  Result := '';
  for I := 0 to Count - 1 do
  begin
    if I > 0 then
      Result := Result + ' ';
    Result := Result + LowerCase(IntToHex(Bytes[I], 2));
  end;
end;

const
  WrongKey: array[0..PKM_KEY_SIZE - 1] of Byte = (1, 2, 3, 4, 5, 6);

var
  Port, Len, I: Integer;
  Key: array[0..PKM_KEY_SIZE - 1] of Byte;
  Ver: array[0..PKM_VERSION_SIZE - 1] of Byte;
  CardType: Byte;
  Info: array[0..PKM_CARD_INFO_SIZE - 1] of Byte;
  Reader: Pointer;
  Why: array[0..255] of AnsiChar;
  PortText: AnsiString;
  Block, Back: array[0..PKM_READ_BUFFER - 1] of Byte;
begin
  Port := 1;
  if ParamCount > 0 then
    Port := StrToInt(ParamStr(1));
  FillChar(Key, SizeOf(Key), $FF); { the factory key }
  Check('opencom', Pelk_232_opencom(Port), PKM_RESULT_OK);

  Check('getdvver', Pelk_232_getdvver(@Ver[0]), PKM_RESULT_OK);
  Writeln('reader version ', Hex(Ver, PKM_VERSION_SIZE));

  FillChar(Info, SizeOf(Info), $A5);
  Check('getcardtype', Pelk_232_getcardtype(0, @CardType, @Info[0]), PKM_RESULT_OK);
  Writeln('card UID ', Hex(Info, 4), ', type ', CardType);

  for I := 0 to PKM_BLOCK_SIZE - 1 do
    Block[I] := I * 3 + 1;
  Check('writecard', Pelk_232_writecard(4, 1, 0, PKM_KEY_A, @Key[0], PKM_BLOCK_SIZE, @Block[0]),
        PKM_RESULT_OK);
  Len := PKM_BLOCK_SIZE;
  Check('readcard', Pelk_232_readcard(4, 1, 0, PKM_KEY_A, @Key[0], @Len, @Back[0]), PKM_RESULT_OK);
  Check('bytes read', Len, PKM_BLOCK_SIZE);
  Writeln('block 4: ', Hex(Back, PKM_BLOCK_SIZE));
  if not CompareMem(@Block[0], @Back[0], PKM_BLOCK_SIZE) then
  begin
    Writeln('block 4 does not hold what was written');
    Inc(Failures);
  end;

  Len := PKM_BLOCK_SIZE;
  Check('readcard with a wrong key (status: the key does not open the sector)',
        Pelk_232_readcard(4, 1, 0, PKM_KEY_A, @WrongKey[0], @Len, @Back[0]), $11);
  Len := 7; { offset 10 leaves 6 bytes in the block }
  Check('readcard past the block (arguments)',
        Pelk_232_readcard(4, 0, 10, PKM_KEY_A, @Key[0], @Len, @Back[0]), PKM_RESULT_BAD_ARGUMENTS);

  { The same port as a handle: held by the open link, then free once it closes. }
  PortText := AnsiString(IntToStr(Port));
  Check('pkm_open while the link holds the port', pkm_open(PAnsiChar(PortText), @Reader),
        PKM_RESULT_NOT_OPEN);
  pkm_last_error(@Why[0], SizeOf(Why));
  Writeln('pkm_last_error: ', PAnsiChar(@Why[0]));

  Check('closecom', Pelk_232_closecom, PKM_RESULT_OK);
  Check('getdvver after closecom', Pelk_232_getdvver(@Ver[0]), PKM_RESULT_NOT_OPEN);

  Check('pkm_open', pkm_open(PAnsiChar(PortText), @Reader), PKM_RESULT_OK);
  Check('pkm_getdvver', pkm_getdvver(Reader, @Ver[0]), PKM_RESULT_OK);
  Writeln('handle: reader version ', Hex(Ver, PKM_VERSION_SIZE), ', library ', pkm_version);
  Check('pkm_close', pkm_close(Reader), PKM_RESULT_OK);
  Check('pkm_getdvver after pkm_close', pkm_getdvver(Reader, @Ver[0]), PKM_RESULT_NOT_OPEN);
  pkm_free(Reader);
  if Failures = 0 then
    Writeln('card session ok')
  else
    Halt(1);
end.
