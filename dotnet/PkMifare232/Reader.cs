using System;
using System.Globalization;

namespace PkMifare232
{
    /// <summary>
    /// The reader on <see cref="Port"/>, opened when the Reader is made and
    /// closed by <see cref="Dispose"/>.
    /// </summary>
    /// <example><code>
    /// using (var entry = new Reader(1))
    /// using (var exit = new Reader("/dev/ttyUSB1"))
    /// {
    ///     Console.WriteLine(BitConverter.ToString(entry.GetCardType().Uid));
    ///     byte[] block4 = exit.Read(4);
    /// }
    /// </code></example>
    /// <remarks>
    /// <para><b>Several readers.</b> Each Reader has a link of its own (a
    /// handle of the library), so any number may be open in one process, one
    /// per port; calls on different Readers run in parallel.</para>
    /// <para><b>Threads.</b> Every method may be called from any thread; calls
    /// on one Reader take turns, in the order they were made. <see cref="Close"/>
    /// from another thread ends a running call at once: that call throws a
    /// <see cref="ReaderException"/> with <see cref="Result.NotOpen"/>.</para>
    /// <para><b>Failures</b> throw <see cref="ReaderException"/> (the library's
    /// result codes, see <see cref="Result"/>) or <see cref="ReaderStatusException"/>
    /// (the reader refused: no card, wrong key, ..., see <see cref="ReaderStatus"/>).
    /// Arguments the library would read or write past (a key not of 6 bytes,
    /// data not of whole blocks) throw <see cref="ArgumentException"/> before
    /// anything is sent.</para>
    /// <para><b>Keys.</b> <see cref="Read(int,int,byte[],System.Nullable{KeyType})"/>,
    /// the writes and <see cref="ChangeKey"/> use the Reader's <see cref="Key"/>
    /// and <see cref="KeyType"/> unless they are given others.</para>
    /// </remarks>
    public sealed class Reader : IDisposable
    {
        /// <summary>The variable that gives the default port number.</summary>
        public const string PortVariable = "PKMIFARE232_PORT";

        private const byte CardTypeSentinel = 0xA5;

        private readonly ILibrary m_lib;
        private readonly byte[] m_key;
        private readonly object m_state = new object();
        private bool m_open;     // under m_state
        private int m_inFlight;  // calls running on the link (under m_state)
        private bool m_freed;    // under m_state

        /// <summary>The factory key of new cards (FF FF FF FF FF FF), the default card key. A copy.</summary>
        public static byte[] TransportKey
        {
            get { return new byte[] { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }; }
        }

        /// <summary>The port this Reader opened, as it was given: a number as text
        /// ("1"), a device path or a port name.</summary>
        public string Port { get; private set; }

        /// <summary>The device the library opened for <see cref="Port"/> (for example
        /// the file com1 in $PKMIFARE232_PORT_DIR, or \\.\COM1); null once closed.</summary>
        public string Device
        {
            get
            {
                string device = null;
                try
                {
                    Call("Device", () => { device = m_lib.Device(); return 0; });
                }
                catch (ReaderException)
                {
                    return null;
                }
                return string.IsNullOrEmpty(device) ? null : device;
            }
        }

        /// <summary>A copy of the card key used when a method is given none.</summary>
        public byte[] Key
        {
            get { return (byte[])m_key.Clone(); }
        }

        /// <summary>Which key of a sector <see cref="Key"/> is.</summary>
        public KeyType KeyType { get; private set; }

        /// <summary>True once <see cref="Close"/> or <see cref="Dispose"/> ran.</summary>
        public bool IsClosed
        {
            get { lock (m_state) return !m_open; }
        }

        /// <summary>Opens the port that $PKMIFARE232_PORT names (1 when it is not set),
        /// with the transport key as key A.</summary>
        /// <exception cref="ReaderException">The port could not be opened.</exception>
        public Reader()
            : this(PortFromEnvironment())
        {
        }

        /// <summary>Opens port <paramref name="port"/> (com&lt;port&gt;).</summary>
        /// <param name="port">The port number: COM&lt;port&gt; on Windows; on Linux the file
        /// com&lt;port&gt; in $PKMIFARE232_PORT_DIR, else /dev/com&lt;port&gt;, else /dev/ttyS&lt;port-1&gt;.</param>
        /// <param name="key">The card key used when a method is given none (6 bytes;
        /// default <see cref="TransportKey"/>).</param>
        /// <param name="keyType">Which key of a sector <paramref name="key"/> is.</param>
        /// <exception cref="ReaderException">The port could not be opened (<see cref="Result.NotOpen"/>).</exception>
        /// <exception cref="ArgumentException">A key not of 6 bytes, or an unknown key type.</exception>
        public Reader(int port, byte[] key = null, KeyType keyType = KeyType.A)
            : this(port.ToString(CultureInfo.InvariantCulture), key, keyType, new NativeHandle())
        {
        }

        /// <summary>Opens the reader on <paramref name="port"/>: a port number as text
        /// ("1"), a device path ("/dev/ttyUSB0", "/dev/serial/by-id/...") or, on
        /// Windows, a port name ("COM12", "\\.\COM12").</summary>
        /// <param name="port">The port.</param>
        /// <param name="key">The card key used when a method is given none (6 bytes;
        /// default <see cref="TransportKey"/>).</param>
        /// <param name="keyType">Which key of a sector <paramref name="key"/> is.</param>
        /// <exception cref="ReaderException">The port could not be opened (<see cref="Result.NotOpen"/>);
        /// its description says which device was tried and why it failed.</exception>
        /// <exception cref="ArgumentException">An empty port, a key not of 6 bytes, or an unknown key type.</exception>
        public Reader(string port, byte[] key = null, KeyType keyType = KeyType.A)
            : this(port, key, keyType, new NativeHandle())
        {
        }

        internal Reader(int port, byte[] key, KeyType keyType, ILibrary library)
            : this(port.ToString(CultureInfo.InvariantCulture), key, keyType, library)
        {
        }

        internal Reader(string port, byte[] key, KeyType keyType, ILibrary library)
        {
            if (string.IsNullOrEmpty(port) || port.IndexOf('\0') >= 0)
                throw new ArgumentException("the port must be a number, a device path or a port name", "port");
            Port = port;
            m_key = CheckKey(key ?? TransportKey, "key");
            KeyType = CheckKeyType(keyType, "keyType");
            m_lib = library;
            var why = m_lib.Open(port);
            if (why != null)
            {
                GC.SuppressFinalize(this);
                throw new ReaderException("Open", (byte)Result.NotOpen, "NotOpen",
                                          string.Format(CultureInfo.InvariantCulture, "could not open port {0}: {1}", port, why));
            }
            m_open = true;
        }

        /// <summary>Closes and releases the link if <see cref="Dispose"/> was not called.</summary>
        ~Reader()
        {
            // A constructor that threw before the link was opened leaves
            // nothing to free, and may leave the fields unset: a constructor
            // that chains to another (this(...)) and throws in its arguments
            // never runs the field initialisers. An exception here would end
            // the process on .NET.
            if (m_state == null || m_lib == null)
                return;
            // Unreachable: no call runs or can follow.
            lock (m_state)
            {
                if (m_freed)
                    return;
                m_open = false;
                m_freed = true;
            }
            m_lib.Free();
        }

        /// <summary>Closes the link; the Reader cannot be used afterwards. From another
        /// thread this ends a running call at once (it throws <see cref="Result.NotOpen"/>).
        /// Closing twice is harmless.</summary>
        public void Close()
        {
            lock (m_state)
            {
                if (!m_open)
                    return;
                m_open = false;
            }
            // The library ends a command that is running; the link is released
            // once the last call on it has returned.
            m_lib.Close();
            FreeIfIdle();
            GC.SuppressFinalize(this);
        }

        /// <summary>Closes the link (<see cref="Close"/>).</summary>
        public void Dispose()
        {
            Close();
        }

        private void FreeIfIdle()
        {
            lock (m_state)
            {
                if (m_open || m_inFlight != 0 || m_freed)
                    return;
                m_freed = true;
            }
            m_lib.Free();
        }

        // ---- reader management

        /// <summary>Resets the reader.</summary>
        /// <exception cref="ReaderException">The reader did not acknowledge.</exception>
        public void Reset()
        {
            Call("Reset", () => m_lib.ResetDv());
        }

        /// <summary>The reader's <see cref="Native.VersionSize"/> version bytes (zeros
        /// from a reader that answers "no data").</summary>
        /// <exception cref="ReaderException">No or a bad answer, or the reader refused.</exception>
        public byte[] GetVersion()
        {
            var version = new byte[Native.VersionSize];
            Call("GetVersion", () => m_lib.GetDvVer(version));
            return version;
        }

        /// <summary>The reader's state byte (0 from a reader that answers "no data").</summary>
        /// <exception cref="ReaderException">No or a bad answer, or the reader refused.</exception>
        public byte GetState()
        {
            var state = new byte[1];
            Call("GetState", () => m_lib.GetDvState(state));
            return state[0];
        }

        /// <summary>Lights the lamp and beeps; blocks until the beeps are done
        /// (50 + 230·<paramref name="shortBeeps"/> + 600·<paramref name="longBeeps"/> ms).</summary>
        /// <param name="shortBeeps">Short beeps, 0..255 (about 230 ms each).</param>
        /// <param name="longBeeps">Long beeps, 0..255 (about 600 ms each).</param>
        /// <param name="light">Whether the lamp lights.</param>
        /// <exception cref="ArgumentOutOfRangeException">A count outside 0..255.</exception>
        /// <exception cref="ReaderException">The reader did not acknowledge.</exception>
        public void Beep(int shortBeeps = 1, int longBeeps = 0, bool light = true)
        {
            CheckRange(shortBeeps, 0, 255, "shortBeeps");
            CheckRange(longBeeps, 0, 255, "longBeeps");
            Call("Beep", () => m_lib.LightBeepDv(light ? 1 : 0, shortBeeps, longBeeps));
        }

        /// <summary>The sleep command; <paramref name="on"/> false sends the wake-up value.</summary>
        /// <param name="on">True: sleep.</param>
        /// <exception cref="ReaderException">The reader did not acknowledge.</exception>
        public void Sleep(bool on = true)
        {
            Call("Sleep", () => m_lib.SleepDv(on ? 1 : 0));
        }

        // ---- the reader's password

        /// <summary>Logs on to the reader with its 6-byte password.</summary>
        /// <param name="password">The reader's password.</param>
        /// <exception cref="ReaderException">Refused (<see cref="Result.Refused"/>: a wrong
        /// password) or no answer.</exception>
        public void Logon(byte[] password)
        {
            var pwd = CheckKey(password, "password");
            Call("Logon", () => m_lib.LogonDv(pwd));
        }

        /// <summary>Sets the reader's password (the reader may want a log-on first).</summary>
        /// <param name="password">The new 6-byte password.</param>
        /// <exception cref="ReaderException">Refused or no answer.</exception>
        public void SetPassword(byte[] password)
        {
            var pwd = CheckKey(password, "password");
            Call("SetPassword", () => m_lib.InitDvPwd(pwd));
        }

        /// <summary>Changes the reader's password from <paramref name="oldPassword"/> to
        /// <paramref name="newPassword"/> (6 bytes each).</summary>
        /// <param name="oldPassword">The current password.</param>
        /// <param name="newPassword">The new password.</param>
        /// <exception cref="ReaderStatusException">The reader refused (<see cref="ReaderStatus.WrongPassword"/>).</exception>
        /// <exception cref="ReaderException">No or a bad answer.</exception>
        public void ChangePassword(byte[] oldPassword, byte[] newPassword)
        {
            var o = CheckKey(oldPassword, "oldPassword");
            var n = CheckKey(newPassword, "newPassword");
            Call("ChangePassword", () => m_lib.ChangeDvPwd(o, n));
        }

        // ---- the card

        /// <summary>The card's type byte and info bytes (the UID first).</summary>
        /// <param name="mode">The request mode byte (its low byte is sent); use 0.</param>
        /// <exception cref="ReaderStatusException">The reader refused (<see cref="ReaderStatus.NoCard"/>, ...).</exception>
        /// <exception cref="ReaderException">No or a bad answer, also a success that
        /// carried no card type (<see cref="Result.BadAnswer"/>).</exception>
        public CardInfo GetCardType(int mode = 0)
        {
            // The library answers 0 without writing for a status-only reply of
            // status 0: the outputs are filled first and must have changed.
            var type = new byte[] { CardTypeSentinel };
            var info = new byte[Native.CardInfoSize];
            for (int i = 0; i < info.Length; i++)
                info[i] = CardTypeSentinel;
            Call("GetCardType", () => m_lib.GetCardType(mode, type, info));
            bool written = type[0] != CardTypeSentinel;
            foreach (var b in info)
                written |= b != CardTypeSentinel;
            if (!written)
                throw new ReaderException("GetCardType", (byte)Result.BadAnswer, Result.BadAnswer.ToString(),
                                          "the reader answered success without a card type");
            return new CardInfo(type[0], info);
        }

        /// <summary>Reads <paramref name="count"/> whole blocks from <paramref name="block"/> on,
        /// within one sector. Returns exactly 16·<paramref name="count"/> bytes.</summary>
        /// <param name="block">The first block (0..65535; 0..63 on a 1K card).</param>
        /// <param name="count">Blocks, 1..3.</param>
        /// <param name="key">The sector's key (6 bytes), or null for <see cref="Key"/>.</param>
        /// <param name="keyType">Which key it is, or null for <see cref="KeyType"/>.</param>
        /// <exception cref="ArgumentException">Arguments out of range, a key not of 6 bytes.</exception>
        /// <exception cref="ReaderStatusException">The reader refused (<see cref="ReaderStatus.AuthFailed"/>,
        /// <see cref="ReaderStatus.NoCard"/>, <see cref="ReaderStatus.BadAddress"/>, ...).</exception>
        /// <exception cref="ReaderException">No or a bad answer, also one with more or fewer
        /// bytes than wanted (<see cref="Result.BadAnswer"/>).</exception>
        public byte[] Read(int block, int count = 1, byte[] key = null, KeyType? keyType = null)
        {
            CheckRange(block, 0, 0xFFFF, "block");
            CheckRange(count, 1, Native.MaxBlocks, "count");
            return ReadCard(block, count, 0, Native.BlockSize * count, key, keyType);
        }

        /// <summary>Reads <paramref name="length"/> bytes of block <paramref name="block"/>
        /// from byte <paramref name="offset"/> on. Returns exactly <paramref name="length"/> bytes.</summary>
        /// <param name="block">The block (0..65535).</param>
        /// <param name="offset">The first byte, 0..15.</param>
        /// <param name="length">Bytes, 0..16 - <paramref name="offset"/>.</param>
        /// <param name="key">The sector's key (6 bytes), or null for <see cref="Key"/>.</param>
        /// <param name="keyType">Which key it is, or null for <see cref="KeyType"/>.</param>
        /// <exception cref="ArgumentException">Arguments out of range, a key not of 6 bytes.</exception>
        /// <exception cref="ReaderStatusException">The reader refused.</exception>
        /// <exception cref="ReaderException">No or a bad answer, also one with more or fewer
        /// bytes than wanted (<see cref="Result.BadAnswer"/>).</exception>
        public byte[] ReadBytes(int block, int offset, int length, byte[] key = null, KeyType? keyType = null)
        {
            CheckRange(block, 0, 0xFFFF, "block");
            CheckRange(offset, 0, Native.BlockSize - 1, "offset");
            CheckRange(length, 0, Native.BlockSize - offset, "length");
            return ReadCard(block, 0, offset, length, key, keyType);
        }

        /// <summary>Writes whole blocks (16, 32 or 48 bytes of <paramref name="data"/>) from
        /// <paramref name="block"/> on, within one sector.</summary>
        /// <param name="block">The first block (0..65535).</param>
        /// <param name="data">16, 32 or 48 bytes.</param>
        /// <param name="key">The sector's key (6 bytes), or null for <see cref="Key"/>.</param>
        /// <param name="keyType">Which key it is, or null for <see cref="KeyType"/>.</param>
        /// <exception cref="ArgumentException">Data not of whole blocks, a block out of range, a key not of 6 bytes.</exception>
        /// <exception cref="ReaderStatusException">The reader refused (<see cref="ReaderStatus.ReadOnlyBlock"/>, ...).</exception>
        /// <exception cref="ReaderException">No or a bad answer.</exception>
        public void Write(int block, byte[] data, byte[] key = null, KeyType? keyType = null)
        {
            CheckRange(block, 0, 0xFFFF, "block");
            if (data == null)
                throw new ArgumentNullException("data");
            if (data.Length == 0 || data.Length % Native.BlockSize != 0 || data.Length > Native.BlockSize * Native.MaxBlocks)
                throw new ArgumentException(string.Format(CultureInfo.InvariantCulture,
                    "data for whole blocks must be 16, 32 or 48 bytes, not {0} (WriteBytes writes part of a block)",
                    data.Length), "data");
            WriteCard(block, data.Length / Native.BlockSize, 0, data, key, keyType);
        }

        /// <summary>Writes <paramref name="data"/> into block <paramref name="block"/> from
        /// byte <paramref name="offset"/> on.</summary>
        /// <param name="block">The block (0..65535).</param>
        /// <param name="offset">The first byte, 0..15.</param>
        /// <param name="data">At most 16 - <paramref name="offset"/> bytes.</param>
        /// <param name="key">The sector's key (6 bytes), or null for <see cref="Key"/>.</param>
        /// <param name="keyType">Which key it is, or null for <see cref="KeyType"/>.</param>
        /// <exception cref="ArgumentException">Arguments out of range, a key not of 6 bytes.</exception>
        /// <exception cref="ReaderStatusException">The reader refused.</exception>
        /// <exception cref="ReaderException">No or a bad answer.</exception>
        public void WriteBytes(int block, int offset, byte[] data, byte[] key = null, KeyType? keyType = null)
        {
            CheckRange(block, 0, 0xFFFF, "block");
            CheckRange(offset, 0, Native.BlockSize - 1, "offset");
            if (data == null)
                throw new ArgumentNullException("data");
            CheckRange(data.Length, 0, Native.BlockSize - offset, "data.Length");
            WriteCard(block, 0, offset, data, key, keyType);
        }

        /// <summary>Changes key A (or B) of the sector that holds <paramref name="block"/>.</summary>
        /// <param name="block">A block of the sector (0..65535).</param>
        /// <param name="newKey">The key's new value (6 bytes).</param>
        /// <param name="oldKey">Its current value, or null for <see cref="Key"/>.</param>
        /// <param name="keyType">Which key changes, or null for <see cref="KeyType"/>.</param>
        /// <exception cref="ArgumentException">A block out of range, a key not of 6 bytes.</exception>
        /// <exception cref="ReaderStatusException">The reader refused (<see cref="ReaderStatus.AuthFailed"/>,
        /// <see cref="ReaderStatus.NotAllowed"/>, ...).</exception>
        /// <exception cref="ReaderException">No or a bad answer.</exception>
        public void ChangeKey(int block, byte[] newKey, byte[] oldKey = null, KeyType? keyType = null)
        {
            CheckRange(block, 0, 0xFFFF, "block");
            var n = CheckKey(newKey, "newKey");
            var o = CheckKey(oldKey ?? m_key, "oldKey");
            int mode = (int)CheckKeyType(keyType ?? KeyType, "keyType");
            Call("ChangeKey", () => m_lib.ChangePwd(block, mode, o, n));
        }

        // ---- helpers

        private byte[] ReadCard(int block, int blocks, int offset, int wanted, byte[] key, KeyType? keyType)
        {
            var k = CheckKey(key ?? m_key, "key");
            int mode = (int)CheckKeyType(keyType ?? KeyType, "keyType");
            var data = new byte[Native.ReadBufferSize];
            int length = wanted;
            Call("Read", () => m_lib.ReadCard(block, blocks, offset, mode, k, ref length, data));
            if (length != wanted)
                throw new ReaderException("Read", (byte)Result.BadAnswer, Result.BadAnswer.ToString(),
                    string.Format(CultureInfo.InvariantCulture,
                                  "the reader answered success with {0} data bytes, {1} wanted", length, wanted));
            var result = new byte[wanted];
            Array.Copy(data, result, wanted);
            return result;
        }

        private void WriteCard(int block, int blocks, int offset, byte[] data, byte[] key, KeyType? keyType)
        {
            var k = CheckKey(key ?? m_key, "key");
            int mode = (int)CheckKeyType(keyType ?? KeyType, "keyType");
            var copy = (byte[])data.Clone(); // another thread may not change it during the call
            Call("Write", () => m_lib.WriteCard(block, blocks, offset, mode, k, copy.Length, copy));
        }

        private void Call(string command, Func<byte> function)
        {
            lock (m_state)
            {
                if (!m_open)
                    throw new ReaderException(command, (byte)Result.NotOpen, "NotOpen", "this Reader is closed");
                m_inFlight++;
            }
            byte code;
            try
            {
                code = function();
            }
            finally
            {
                lock (m_state)
                    m_inFlight--;
                FreeIfIdle();
            }
            if (code != 0)
                throw ReaderException.For(command, code);
        }

        private static byte[] CheckKey(byte[] key, string name)
        {
            if (key == null)
                throw new ArgumentNullException(name);
            if (key.Length != Native.KeySize)
                throw new ArgumentException(string.Format(CultureInfo.InvariantCulture,
                    "{0} must be {1} bytes, not {2}", name, Native.KeySize, key.Length), name);
            return (byte[])key.Clone();
        }

        private static KeyType CheckKeyType(KeyType keyType, string name)
        {
            if (keyType != KeyType.A && keyType != KeyType.B)
                throw new ArgumentOutOfRangeException(name, keyType, "the key type must be KeyType.A or KeyType.B");
            return keyType;
        }

        private static void CheckRange(int value, int low, int high, string name)
        {
            if (value < low || value > high)
                throw new ArgumentOutOfRangeException(name, value, string.Format(CultureInfo.InvariantCulture,
                    "{0} must be {1}..{2}, not {3}", name, low, high, value));
        }

        private static string PortFromEnvironment()
        {
            var text = Environment.GetEnvironmentVariable(PortVariable);
            if (string.IsNullOrEmpty(text))
                return "1";
            int port;
            if (!int.TryParse(text, NumberStyles.Integer, CultureInfo.InvariantCulture, out port))
                throw new ArgumentException(string.Format(CultureInfo.InvariantCulture,
                    "{0}={1} is not a port number", PortVariable, text));
            return port.ToString(CultureInfo.InvariantCulture);
        }
    }
}
