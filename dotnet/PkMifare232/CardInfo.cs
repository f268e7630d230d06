using System;

namespace PkMifare232
{
    /// <summary>The card type byte and the info bytes (the UID first), as the reader reports them.</summary>
    public sealed class CardInfo : IEquatable<CardInfo>
    {
        private readonly byte[] m_info;

        /// <summary>The card type byte.</summary>
        public byte Type { get; private set; }

        /// <summary>A copy of the <see cref="Native.CardInfoSize"/> info bytes.</summary>
        public byte[] Info
        {
            get { return (byte[])m_info.Clone(); }
        }

        /// <summary>The 4-byte UID at the start of the info bytes.</summary>
        public byte[] Uid
        {
            get
            {
                var uid = new byte[4];
                Array.Copy(m_info, uid, 4);
                return uid;
            }
        }

        /// <summary>A card type from its type byte and info bytes.</summary>
        /// <param name="type">The type byte.</param>
        /// <param name="info"><see cref="Native.CardInfoSize"/> info bytes (copied).</param>
        public CardInfo(byte type, byte[] info)
        {
            if (info == null)
                throw new ArgumentNullException("info");
            if (info.Length != Native.CardInfoSize)
                throw new ArgumentException(string.Format("info must be {0} bytes, not {1}", Native.CardInfoSize, info.Length), "info");
            Type = type;
            m_info = (byte[])info.Clone();
        }

        /// <summary>Equal type and info bytes.</summary>
        /// <param name="other">The other card type.</param>
        public bool Equals(CardInfo other)
        {
            if (other == null)
                return false;
            if (other.Type != Type)
                return false;
            for (int i = 0; i < m_info.Length; i++)
                if (m_info[i] != other.m_info[i])
                    return false;
            return true;
        }

        /// <inheritdoc/>
        public override bool Equals(object obj)
        {
            return Equals(obj as CardInfo);
        }

        /// <inheritdoc/>
        public override int GetHashCode()
        {
            int h = Type;
            foreach (var b in m_info)
                h = h * 31 + b;
            return h;
        }

        /// <summary>"type 0x08, info DE AD BE EF 22 08 04 00".</summary>
        public override string ToString()
        {
            return string.Format("type 0x{0:X2}, info {1}", Type, BitConverter.ToString(m_info).Replace('-', ' '));
        }
    }
}
