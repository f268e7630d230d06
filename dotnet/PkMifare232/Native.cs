using System;
using System.Reflection;
using System.Runtime.InteropServices;

namespace PkMifare232
{
    /// <summary>
    /// The library's 14 functions, declared as its C header has them
    /// (<c>uint8_t</c> → <see cref="byte"/>, <c>int32_t</c> → <see cref="int"/>,
    /// buffers as <c>byte[]</c>, <c>pLen</c> as <c>ref int</c>). Most programs use
    /// <see cref="Reader"/> instead, which checks arguments and throws on failure.
    /// </summary>
    /// <remarks>
    /// <para>Every function returns a result code: 0 is success, the
    /// <see cref="Result"/> values are the library's own codes, and any other
    /// value (from the status-returning commands) is the reader's status byte,
    /// see <see cref="ReaderStatus"/>.</para>
    /// <para>Buffers must have the size the header gives, or the library reads
    /// or writes past them: <see cref="KeySize"/> bytes for every key and
    /// password, <see cref="VersionSize"/> for <c>pVer</c>, 1 for <c>pState</c> and
    /// <c>pType</c>, <see cref="CardInfoSize"/> for <c>pInfo</c>,
    /// <see cref="ReadBufferSize"/> for the <c>pData</c> of
    /// <see cref="Pelk_232_readcard"/> whatever is wanted, and <c>nLen</c> for the
    /// <c>pData</c> of <see cref="Pelk_232_writecard"/>. Arrays of bytes are pinned
    /// for the call and written in place.</para>
    /// <para>The 14 Pelk_232_ functions work on the library's one link, the
    /// port <see cref="Pelk_232_opencom"/> opened. The pkm_ functions work on
    /// handles, each a reader with a link of its own (<see cref="pkm_open"/>);
    /// <see cref="Reader"/> uses them.</para>
    /// <para>The library name is <c>PkMifare232</c>: <c>PkMifare232.dll</c> on
    /// Windows (the x86 or x64 DLL, as the process is), and through this
    /// assembly's <c>.config</c> (Mono) or its resolver (.NET Core 3 and later)
    /// <c>libPkMifare232.so.1</c> on Linux, which the runtime package installs.</para>
    /// <para><c>StdCall</c> is the convention of the x86 DLL; x64 and Linux have
    /// one convention and ignore it.</para>
    /// </remarks>
    public static partial class Native
    {
        /// <summary>The name the declarations load: PkMifare232.dll on Windows.</summary>
        public const string LibraryName = "PkMifare232";

        /// <summary>The library's file on Linux, as its runtime package installs it.</summary>
        public const string LinuxLibraryFile = "libPkMifare232.so.1";

        /// <summary>The library's file on macOS.</summary>
        public const string MacLibraryFile = "libPkMifare232.1.dylib";

        static Native()
        {
            NativeResolver.Register();
        }

        /// <summary>Opens the link on port <paramref name="nPort"/> (com&lt;n&gt;; on
        /// Linux the file com&lt;n&gt; in $PKMIFARE232_PORT_DIR, else /dev/com&lt;n&gt;,
        /// else /dev/ttyS&lt;n-1&gt;). 0 when opened; 1 when the link is already
        /// open, or the device is missing, held, or not a serial line.</summary>
        /// <param name="nPort">The port number.</param>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_opencom(int nPort);

        /// <summary>Closes the link; a command running on another thread ends at
        /// once with 1. Returns 0, also when the link was not open.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_closecom();

        /// <summary>Resets the reader (acknowledgement only): 0, 1, 2, 3, 4, 6, 255.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_resetdv();

        /// <summary>Reads the reader's version into <paramref name="pVer"/>
        /// (written only on 0): 0, 1, 3, 6, 7, 255.</summary>
        /// <param name="pVer"><see cref="VersionSize"/> bytes out.</param>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_getdvver([Out] byte[] pVer);

        /// <summary>Reads the reader's state byte (written only on 0): 0, 1, 3, 6, 7, 255.</summary>
        /// <param name="pState">1 byte out.</param>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_getdvstate([Out] byte[] pState);

        /// <summary>Lights (<paramref name="bFlag"/> nonzero) and beeps, then waits
        /// 50 + 230·a + 600·b ms: 0, 1, 3, 6, 255.</summary>
        /// <param name="bFlag">Nonzero lights the lamp.</param>
        /// <param name="nA">Short beeps (low byte used).</param>
        /// <param name="nB">Long beeps (low byte used).</param>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_lightbeepdv(int bFlag, int nA, int nB);

        /// <summary>The sleep command (nonzero asks the reader to sleep): 0, 1, 3, 6, 255.</summary>
        /// <param name="bFlag">Nonzero: sleep.</param>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_sleepdv(int bFlag);

        /// <summary>Logs on with the reader's password: 0, 1, 3, 6, 7, 255.</summary>
        /// <param name="pPwd"><see cref="KeySize"/> bytes in.</param>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_logondv([In] byte[] pPwd);

        /// <summary>Sets the reader's password: 0, 1, 3, 6, 7, 255.</summary>
        /// <param name="pPwd"><see cref="KeySize"/> bytes in.</param>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_initdvpwd([In] byte[] pPwd);

        /// <summary>Changes the reader's password: 1, 2, 3, 4, 6, 7 or the reader's status.</summary>
        /// <param name="pOld"><see cref="KeySize"/> bytes in.</param>
        /// <param name="pNew"><see cref="KeySize"/> bytes in.</param>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_changedvpwd([In] byte[] pOld, [In] byte[] pNew);

        /// <summary>Reads the card type. 0 with a full reply (both outputs
        /// written); a status-only reply writes nothing and returns the status,
        /// which may be 0: check that the outputs were written.</summary>
        /// <param name="nMode">Request mode byte; use 0.</param>
        /// <param name="pType">1 byte out.</param>
        /// <param name="pInfo"><see cref="CardInfoSize"/> bytes out (the UID first).</param>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_getcardtype(int nMode, [Out] byte[] pType, [Out] byte[] pInfo);

        /// <summary>Reads card data. 0 means the reader accepted the request:
        /// check <paramref name="pLen"/>, which receives the bytes the reply
        /// carried.</summary>
        /// <param name="nAddr">Block number.</param>
        /// <param name="nBlocks">1..3 whole blocks, or 0 for part of one block.</param>
        /// <param name="nOffset">Byte offset in the block (for nBlocks 0).</param>
        /// <param name="nKeyMode"><see cref="KeyType"/> of <paramref name="pKey"/>.</param>
        /// <param name="pKey"><see cref="KeySize"/> bytes in.</param>
        /// <param name="pLen">Bytes wanted in (16·nBlocks for whole blocks), bytes received out.</param>
        /// <param name="pData"><see cref="ReadBufferSize"/> bytes of room, whatever is wanted.</param>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_readcard(int nAddr, int nBlocks, int nOffset, int nKeyMode,
                                                    [In] byte[] pKey, ref int pLen, [Out] byte[] pData);

        /// <summary>Writes <paramref name="nLen"/> bytes to the card: 7, 1, 2, 3, 4, 6 or the reader's status.</summary>
        /// <param name="nAddr">Block number.</param>
        /// <param name="nBlocks">1..3 whole blocks, or 0 for part of one block.</param>
        /// <param name="nOffset">Byte offset in the block (for nBlocks 0).</param>
        /// <param name="nKeyMode"><see cref="KeyType"/> of <paramref name="pKey"/>.</param>
        /// <param name="pKey"><see cref="KeySize"/> bytes in.</param>
        /// <param name="nLen">Bytes to write (16·nBlocks for whole blocks).</param>
        /// <param name="pData"><paramref name="nLen"/> bytes in (may be null when nLen is 0).</param>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_writecard(int nAddr, int nBlocks, int nOffset, int nKeyMode,
                                                     [In] byte[] pKey, int nLen, [In] byte[] pData);

        /// <summary>Changes key A or B of the sector that holds <paramref name="nAddr"/>:
        /// 1, 2, 3, 4, 6, 7 or the reader's status.</summary>
        /// <param name="nAddr">A block of the sector.</param>
        /// <param name="nMode">Which key: <see cref="KeyType"/>.</param>
        /// <param name="pOld">The key's current value, <see cref="KeySize"/> bytes.</param>
        /// <param name="pNew">Its new value, <see cref="KeySize"/> bytes.</param>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte Pelk_232_changepwd(int nAddr, int nMode, [In] byte[] pOld, [In] byte[] pNew);

        // ---- handles: several readers, each its own link (see the header's
        // "Several readers: handles"). A handle is an IntPtr; text arguments
        // are ANSI (UTF-8 on Linux) strings.

        /// <summary>The loaded library's version, "MAJOR.MINOR.PATCH": static
        /// text, read with <see cref="Marshal.PtrToStringAnsi(IntPtr)"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern IntPtr pkm_version();

        /// <summary>Opens a reader by port number as text ("3"), device path
        /// ("/dev/ttyUSB0") or Windows name ("COM12"): 0, with the handle in
        /// <paramref name="ppReader"/>; 1 (see <see cref="pkm_last_error"/>); 7.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_open([MarshalAs(UnmanagedType.LPStr)] string pPort, out IntPtr ppReader);

        /// <summary>Opens the closed handle again, on <paramref name="pPort"/>: 0, 1, 7.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_reopen(IntPtr pReader, [MarshalAs(UnmanagedType.LPStr)] string pPort);

        /// <summary>Closes the handle's line (a call running on it ends with 1); it stays valid until <see cref="pkm_free"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_close(IntPtr pReader);

        /// <summary>Closes and releases the handle; nothing may use it afterwards.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern void pkm_free(IntPtr pReader);

        /// <summary>The default handle: the link of the 14 functions.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern IntPtr pkm_default();

        /// <summary>The calling thread's account of its last failed open, into
        /// <paramref name="pBuf"/> (<paramref name="nLen"/> bytes, terminated); returns its whole length.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern UIntPtr pkm_last_error([Out] byte[] pBuf, UIntPtr nLen);

        /// <summary>The device the handle has open, into <paramref name="pBuf"/>; empty when closed.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern UIntPtr pkm_device(IntPtr pReader, [Out] byte[] pBuf, UIntPtr nLen);

        /// <summary>Pelk_232_opencom on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_opencom(IntPtr pReader, int nPort);

        /// <summary>Pelk_232_closecom on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_closecom(IntPtr pReader);

        /// <summary>Pelk_232_resetdv on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_resetdv(IntPtr pReader);

        /// <summary>Pelk_232_getdvver on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_getdvver(IntPtr pReader, [Out] byte[] pVer);

        /// <summary>Pelk_232_getdvstate on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_getdvstate(IntPtr pReader, [Out] byte[] pState);

        /// <summary>Pelk_232_lightbeepdv on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_lightbeepdv(IntPtr pReader, int bFlag, int nA, int nB);

        /// <summary>Pelk_232_sleepdv on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_sleepdv(IntPtr pReader, int bFlag);

        /// <summary>Pelk_232_logondv on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_logondv(IntPtr pReader, [In] byte[] pPwd);

        /// <summary>Pelk_232_initdvpwd on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_initdvpwd(IntPtr pReader, [In] byte[] pPwd);

        /// <summary>Pelk_232_changedvpwd on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_changedvpwd(IntPtr pReader, [In] byte[] pOld, [In] byte[] pNew);

        /// <summary>Pelk_232_getcardtype on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_getcardtype(IntPtr pReader, int nMode, [Out] byte[] pType, [Out] byte[] pInfo);

        /// <summary>Pelk_232_readcard on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_readcard(IntPtr pReader, int nAddr, int nBlocks, int nOffset, int nKeyMode,
                                                    [In] byte[] pKey, ref int pLen, [Out] byte[] pData);

        /// <summary>Pelk_232_writecard on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_writecard(IntPtr pReader, int nAddr, int nBlocks, int nOffset, int nKeyMode,
                                                     [In] byte[] pKey, int nLen, [In] byte[] pData);

        /// <summary>Pelk_232_changepwd on the handle <paramref name="pReader"/>.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern byte pkm_changepwd(IntPtr pReader, int nAddr, int nMode, [In] byte[] pOld, [In] byte[] pNew);
    }

    /// <summary>
    /// Maps the library name to the file the runtime package installs
    /// (libPkMifare232.so.1 has no unversioned link without the development
    /// package) on runtimes that offer
    /// <c>System.Runtime.InteropServices.NativeLibrary</c> (.NET Core 3 and
    /// later). Found by reflection, as this assembly targets profiles without
    /// it; Mono uses the dllmap of the assembly's .config instead, and .NET
    /// Framework only runs on Windows, where the name needs no mapping.
    /// </summary>
    internal static class NativeResolver
    {
        private static readonly object s_lock = new object();
        private static bool s_registered;
        private static Type s_nativeLibrary;

        /// <summary>Sets the resolver once per process (idempotent, thread-safe).</summary>
        internal static void Register()
        {
            lock (s_lock)
            {
                if (s_registered)
                    return;
                s_registered = true;
                SetResolver();
            }
        }

        private static void SetResolver()
        {
            try
            {
                var interop = typeof(DllImportAttribute).Assembly;
                s_nativeLibrary = interop.GetType("System.Runtime.InteropServices.NativeLibrary", false)
                                  ?? Type.GetType("System.Runtime.InteropServices.NativeLibrary, System.Runtime.InteropServices", false);
                var resolverType = interop.GetType("System.Runtime.InteropServices.DllImportResolver", false)
                                   ?? Type.GetType("System.Runtime.InteropServices.DllImportResolver, System.Runtime.InteropServices", false);
                if (s_nativeLibrary == null || resolverType == null)
                    return;
                var set = s_nativeLibrary.GetMethod("SetDllImportResolver", new[] { typeof(Assembly), resolverType });
                var resolve = typeof(NativeResolver).GetMethod("Resolve", BindingFlags.NonPublic | BindingFlags.Static);
                if (set == null || resolve == null)
                    return;
                set.Invoke(null, new object[] { typeof(NativeResolver).Assembly, Delegate.CreateDelegate(resolverType, resolve) });
            }
            catch (Exception)
            {
                // A runtime whose resolver cannot be set (one is set already):
                // the default search stays, which finds PkMifare232.dll and
                // libPkMifare232.so where they are installed.
            }
        }

        /// <summary>The candidates tried, in order, for the library name on this system.</summary>
        internal static string[] Candidates()
        {
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
                return new string[0]; // PkMifare232.dll: the default search finds it
            if (IsMac())
                return new[] { Native.MacLibraryFile, "libPkMifare232.dylib" };
            return new[] { Native.LinuxLibraryFile, "libPkMifare232.so" };
        }

        private static bool IsMac()
        {
            // Mono and .NET Core report Unix for macOS; its kernel has /System.
            return Environment.OSVersion.Platform == PlatformID.MacOSX ||
                   (Environment.OSVersion.Platform == PlatformID.Unix &&
                    System.IO.Directory.Exists("/System/Library/Frameworks"));
        }

        // The DllImportResolver: (library name, assembly, search path) -> handle,
        // IntPtr.Zero to leave the name to the runtime's default search.
        private static IntPtr Resolve(string libraryName, Assembly assembly, DllImportSearchPath? searchPath)
        {
            if (libraryName != Native.LibraryName || s_nativeLibrary == null)
                return IntPtr.Zero;
            var tryLoad = s_nativeLibrary.GetMethod("TryLoad",
                new[] { typeof(string), typeof(Assembly), typeof(DllImportSearchPath?), typeof(IntPtr).MakeByRefType() });
            if (tryLoad == null)
                return IntPtr.Zero;
            foreach (var file in Candidates())
            {
                var args = new object[] { file, assembly, searchPath, IntPtr.Zero };
                if ((bool)tryLoad.Invoke(null, args))
                    return (IntPtr)args[3];
            }
            return IntPtr.Zero;
        }
    }
}
